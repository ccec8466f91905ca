#pragma once

#include <QCloseEvent>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <string>

#include "shell/web_module.hpp"

namespace norvel::web {

// A page that stays on the program's own origin: navigations elsewhere and
// new windows are refused (links leave through the system_open_url command).
class GuardedPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  GuardedPage(QWebEngineProfile* profile, std::string label, shell::WebModuleHost& host,
              QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  std::string label_;
  shell::WebModuleHost& host_;
};

// One labelled top-level window showing an embedded page.
class WebWindow final : public QWebEngineView, public shell::PageWindow {
  Q_OBJECT
 public:
  WebWindow(QWebEngineProfile* profile, std::string label, shell::WebModuleHost& host);

  QWidget& widget() override { return *this; }
  const std::string& label() const override { return label_; }
  void set_close_hook(CloseHook hook) override { close_hook_ = std::move(hook); }
  void load(const QUrl& url) override { setUrl(url); }
  QObject& page() override { return *page_; }
  void on_load(std::function<void()> started, std::function<void(bool)> finished) override;
  void publish(const QString& name, std::unique_ptr<QObject> object) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string label_;
  GuardedPage* page_;  // owned by this window
  CloseHook close_hook_;
};

}  // namespace norvel::web
