/*
 * Finds the silent and show flags in an argument list, and turns a hand-over into JSON bytes and
 * back. The two conversions run in different processes, so the keys "args" and "cwd" must stay the
 * same in both.
 */
#include "lib/launch_args.hpp"

#include <nlohmann/json.hpp>

namespace norvel::lib {

LaunchFlags scan_flags(const std::vector<std::string>& argv) {
  LaunchFlags flags;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == kSilentFlag) flags.silent = true;
    if (argv[i] == kShowFlag) flags.show = true;
  }
  return flags;
}

QByteArray encode_handover(const Handover& handover) {
  nlohmann::json message;
  message["args"] = handover.args;
  message["cwd"] = handover.cwd;
  // Arguments and paths may hold invalid UTF-8; the replace handler substitutes it, where the
  // default one would throw.
  return QByteArray::fromStdString(
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<Handover> decode_handover(const QByteArray& message) {
  // With exceptions off, malformed text gives a discarded value, which is not an object.
  auto parsed = nlohmann::json::parse(message.toStdString(), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto args = parsed.find("args");
  auto cwd = parsed.find("cwd");
  if (args == parsed.end() || !args->is_array() || cwd == parsed.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  Handover handover;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    handover.args.push_back(arg.get<std::string>());
  }
  handover.cwd = cwd->get<std::string>();
  return handover;
}

}  // namespace norvel::lib
