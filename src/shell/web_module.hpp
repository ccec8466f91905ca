#pragma once

// The seam between the program and its web engine. The engine and everything
// that touches it live in a module (norvel-web) loaded when the first window
// is needed, so a tray-only run never maps the engine's libraries. Only Qt
// types and plain data cross the seam; the module links nothing of the core.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <QtPlugin>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace norvel::shell {

// One labelled top-level window showing one of the program's pages.
class PageWindow {
 public:
  // Return true to keep the window open.
  using CloseHook = std::function<bool()>;

  virtual ~PageWindow() = default;

  virtual QWidget& widget() = 0;
  virtual const std::string& label() const = 0;
  virtual void set_close_hook(CloseHook hook) = 0;
  virtual void load(const QUrl& url) = 0;
  // The page object (a QWebEnginePage); its "url" property is the page's
  // current address.
  virtual QObject& page() = 0;
  // Runs `started` and `finished(ok)` on every load of the page.
  virtual void on_load(std::function<void()> started, std::function<void(bool)> finished) = 0;
  // Publishes `object` to the page's script as window channel object `name`;
  // the page owns the object from here.
  virtual void publish(const QString& name, std::unique_ptr<QObject> object) = 0;
};

enum class EditAction { Undo, Redo, Cut, Copy, Paste, SelectAll };

// What the module reports back; the program turns it into log lines.
class WebModuleHost {
 public:
  virtual ~WebModuleHost() = default;
  virtual void navigation_refused(const std::string& label, const QUrl& url, bool main_frame) = 0;
  virtual void new_window_refused(const std::string& label) = 0;
  virtual void console_message(const std::string& label, bool error, const QString& message,
                               int line, const QString& source) = 0;
};

struct WebModuleConfig {
  // Page storage (local storage, cache).
  std::filesystem::path storage_dir;
  // Injected into every page at document creation; empty for none.
  QString bridge_script;
};

class WebModule {
 public:
  virtual ~WebModule() = default;
  // Main thread. The first call starts the engine.
  virtual std::unique_ptr<PageWindow> create_window(std::string label) = 0;
  // Runs an edit command in whichever page window has the focus.
  virtual void trigger_edit_action(EditAction action) = 0;
  // Once no page window is left: the profile goes with everything it holds
  // (the pages' processes, caches). The next window makes a new one; the
  // engine itself stays up, it cannot be started twice in one process.
  virtual void release_profile() = 0;
};

// The module's entry point, found through Qt's plugin loader.
class WebModuleFactory {
 public:
  virtual ~WebModuleFactory() = default;
  // `host` outlives the module.
  virtual std::unique_ptr<WebModule> create(WebModuleConfig config, WebModuleHost& host) = 0;
};

}  // namespace norvel::shell

#define NORVEL_WEB_MODULE_FACTORY_IID "com.norvel.desktop.WebModuleFactory/1"
Q_DECLARE_INTERFACE(norvel::shell::WebModuleFactory, NORVEL_WEB_MODULE_FACTORY_IID)
