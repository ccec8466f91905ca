/*
 * Loads the web engine's plugin on first demand and keeps the module it creates for later calls.
 * The module reports refused navigations, new-window requests and console messages to a host
 * object owned by the loader, which writes them to the log. Releasing the profile keeps the
 * module, so the next window needs no second load.
 */
#include "shell/web_module_loader.hpp"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "async/limits.hpp"
#include "boot_log/log.hpp"

namespace norvel::shell {

namespace {

const Logger kLog{"shell::web_module"};
// The pages' own lines keep the target they have always had.
const Logger kWindowLog{"shell::web_window"};

#ifdef __APPLE__
constexpr const char* kModuleRelativePath = "../PlugIns/norvel-web.so";
#else
constexpr const char* kModuleRelativePath = "norvel-web.so";
#endif

class LoggingHost final : public WebModuleHost {
 public:
  void navigation_refused(const std::string& label, const QUrl& url, bool main_frame) override {
    // The query and user info are cut from the address so that they stay out of the log.
    kWindowLog.warn("navigation away from the program's pages refused",
                    {{"label", label},
                     {"url", url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toStdString()},
                     {"main_frame", main_frame}});
  }

  void new_window_refused(const std::string& label) override {
    kWindowLog.warn("page asked for a new window; refused", {{"label", label}});
  }

  void console_message(const std::string& label, bool error, const QString& message, int line,
                       const QString& source) override {
    const auto text = message.toStdString();
    // A page's console errors are logged as warnings, everything else at debug level.
    if (error) {
      kWindowLog.warn(text, {{"label", label}, {"source", source.toStdString()}, {"line", line}});
    } else {
      kWindowLog.debug(text, {{"label", label}, {"source", source.toStdString()}, {"line", line}});
    }
  }
};

}  // namespace

std::filesystem::path default_web_module_path() {
  const auto dir = QCoreApplication::applicationDirPath().toStdString();
  // Normalising is purely textual: on macOS, Contents/MacOS/../PlugIns/norvel-web.so becomes
  // Contents/PlugIns/norvel-web.so, whether or not the file exists.
  return (std::filesystem::path(dir) / kModuleRelativePath).lexically_normal();
}

WebModuleLoader::WebModuleLoader(std::filesystem::path module_path,
                                 std::filesystem::path storage_dir,
                                 std::function<QString()> bridge_script)
    : module_path_(std::move(module_path)),
      storage_dir_(std::move(storage_dir)),
      bridge_script_(std::move(bridge_script)),
      host_(std::make_unique<LoggingHost>()) {}

WebModuleLoader::~WebModuleLoader() {
  // Windows and the profile go before the host they report to.
  module_.reset();
}

void WebModuleLoader::release_profile() {
  // Before the first load there is no profile to drop, and asking must not load the engine.
  if (!module_) return;
  module_->release_profile();
  kLog.info("web module released its profile");
#ifdef __GLIBC__
  // glibc keeps freed heap pages mapped; the engine just freed most of its.
  QTimer::singleShot(limits::kReleaseTrim, [] { malloc_trim(0); });
#endif
}

Result<WebModule*> WebModuleLoader::module() {
  // Only a successful load sets module_, so after a failure the next call tries again with a new
  // plugin loader.
  if (module_) return module_.get();
  const auto started = std::chrono::steady_clock::now();
  loader_ = std::make_unique<QPluginLoader>(QString::fromStdString(module_path_.string()));
  // This loads the library if needed. A failed load gives null, which the cast passes on, so one
  // check covers both a missing file and a plugin without the expected interface.
  auto* root = loader_->instance();
  auto* factory = qobject_cast<WebModuleFactory*>(root);
  if (!factory) {
    const auto reason = loader_->errorString().toStdString();
    kLog.error("web module unavailable", {{"path", module_path_.string()}, {"e", reason}});
    return fail(AppError::internal("web module unavailable: " + reason));
  }
  // Must come after instance(), since the script is read from resources that arrive with the
  // library. Without a callback the script is empty and none is injected.
  WebModuleConfig config{storage_dir_, bridge_script_ ? bridge_script_() : QString()};
  module_ = factory->create(std::move(config), *host_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  kLog.info("web module loaded", {{"ms", ms}});
  return module_.get();
}

}  // namespace norvel::shell
