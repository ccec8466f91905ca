#pragma once

#include <QString>
#include <QWebEngineProfile>
#include <filesystem>
#include <memory>

#include "web/app_scheme.hpp"

namespace norvel::web {

// The web engine's profile, created on first use. Page storage lives in
// `storage_dir`; `bridge_script` is injected into every page.
class WebProfile {
 public:
  WebProfile(std::filesystem::path storage_dir, QString bridge_script);
  WebProfile(const WebProfile&) = delete;
  WebProfile& operator=(const WebProfile&) = delete;
  ~WebProfile();

  // Made on first use, and again after release().
  QWebEngineProfile* get();
  // Destroys the profile; no page may be left on it.
  void release();

 private:
  std::filesystem::path storage_dir_;
  QString bridge_script_;
  std::unique_ptr<AppSchemeHandler> scheme_handler_;
  std::unique_ptr<QWebEngineProfile> profile_;
};

}  // namespace norvel::web
