#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "shell/app_url.hpp"

namespace norvel::web {

// Must run before the first web engine profile is created.
void register_app_scheme();

// Serves app://norvel/ from the page assets embedded in this module.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace norvel::web
