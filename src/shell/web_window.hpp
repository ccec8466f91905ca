#pragma once

#include <QCloseEvent>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <functional>
#include <memory>
#include <string>

#include "shell/app_scheme.hpp"

namespace norvel::shell {

// A page that stays on the program's own origin: navigations elsewhere and
// new windows are refused (links leave through the system_open_url command).
class GuardedPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  GuardedPage(QWebEngineProfile* profile, std::string label, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  std::string label_;
};

// Whether a navigation may go ahead: only to the program's own pages.
bool navigation_allowed(const QUrl& url);

// One labelled top-level window showing an embedded page.
class WebWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  // Return true to keep the window open.
  using CloseHook = std::function<bool()>;

  WebWindow(QWebEngineProfile* profile, std::string label);

  const std::string& label() const { return label_; }
  GuardedPage* guarded_page() const { return page_; }
  void set_close_hook(CloseHook hook) { close_hook_ = std::move(hook); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string label_;
  GuardedPage* page_;  // owned by this window
  CloseHook close_hook_;
};

}  // namespace norvel::shell
