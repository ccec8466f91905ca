/*
 * Creates the web engine profile on first use and sets it up once: storage paths, the handler for
 * the program's own scheme, then the bridge script. Later calls return the same profile. The
 * script is assembled from two resources and the configuration given at construction.
 */
#include "shell/web_profile.hpp"

#include <QFile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <nlohmann/json.hpp>

#include "boot_log/log.hpp"

namespace norvel::shell {

namespace {
const Logger kLog{"shell::web_profile"};

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}
}  // namespace

QString bridge_script_source(const BridgeConfig& config) {
  const auto channel = read_resource(":/qtwebchannel/qwebchannel.js");
  const auto bridge = read_resource(":/shell/bridge.js");
  // Both parts are needed, so a missing one yields an empty string, which get() reports.
  if (channel.isEmpty() || bridge.isEmpty()) return {};
  nlohmann::json settings;
  settings["platform"] = config.platform;
  settings["serviceBases"] = config.service_bases;
  return channel + "\n" + bridge + "(" + QString::fromStdString(settings.dump()) + ");\n";
}

WebProfile::WebProfile(std::filesystem::path storage_dir, BridgeConfig config)
    : storage_dir_(std::move(storage_dir)), config_(std::move(config)) {}

WebProfile::~WebProfile() {
  // The scheme handler must outlive the profile that refers to it.
  profile_.reset();
  scheme_handler_.reset();
}

QWebEngineProfile* WebProfile::get() {
  if (profile_) return profile_.get();
  // A named profile keeps its data on disk; one made without a name would be off the record.
  profile_ = std::make_unique<QWebEngineProfile>(QStringLiteral("norvel"));
  const auto storage = QString::fromStdString(storage_dir_.string());
  profile_->setPersistentStoragePath(storage);
  profile_->setCachePath(storage + "/cache");
  scheme_handler_ = std::make_unique<AppSchemeHandler>();
  // The profile does not take ownership of the handler, hence the member and the order in the
  // destructor.
  profile_->installUrlSchemeHandler(kAppScheme, scheme_handler_.get());

  const auto source = bridge_script_source(config_);
  if (source.isEmpty()) {
    // Not fatal: the profile is still returned and pages can load.
    kLog.error("bridge script unavailable; pages get no bridge");
  } else {
    QWebEngineScript script;
    script.setName(QStringLiteral("norvel-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The main world is the one the page's own scripts run in, so they can see what the bridge
    // defines.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    profile_->scripts()->insert(script);
  }
  return profile_.get();
}

}  // namespace norvel::shell
