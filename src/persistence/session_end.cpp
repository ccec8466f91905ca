#include "persistence/session_end.hpp"

#include <string_view>
#include <system_error>

#include "persistence/atomic_file.hpp"
#include "persistence/config_file.hpp"

namespace norvel {

namespace {

constexpr const char* kFileName = "last-session.txt";
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kDisconnected = "disconnected";

}  // namespace

Result<bool> load_ended_connected() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  const auto path = *dir / kFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto text = read_file(path);
  if (!text) return fail(text.error());
  // Anything else (a damaged file) counts as not connected: starting a
  // connection nobody asked for is the worse mistake.
  return *text == kConnected;
}

Status save_ended_connected(bool connected) {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  return replace_file(*dir / kFileName, connected ? kConnected : kDisconnected);
}

}  // namespace norvel
