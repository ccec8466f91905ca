/*
 * Builds the script injected into pages by joining two Qt resources and calling the second as a
 * function, with the platform and service bases as its JSON argument.
 */
#include "shell/bridge_script.hpp"

#include <QFile>
#include <nlohmann/json.hpp>

namespace norvel::shell {

namespace {
QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}
}  // namespace

QString bridge_script_source(const BridgeConfig& config) {
  const auto channel = read_resource(":/qtwebchannel/qwebchannel.js");
  const auto bridge = read_resource(":/shell/bridge.js");
  // An unreadable file and an empty one look alike here; either gives an empty result, never half
  // a script.
  if (channel.isEmpty() || bridge.isEmpty()) return {};
  nlohmann::json settings;
  settings["platform"] = config.platform;
  settings["serviceBases"] = config.service_bases;
  return channel + "\n" + bridge + "(" + QString::fromStdString(settings.dump()) + ");\n";
}

}  // namespace norvel::shell
