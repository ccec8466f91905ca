/*
 * Keeps the settings and the last chosen node as files in the per-user data directory. Each load
 * or save works out the directory anew, creating it when missing, and then goes through the
 * whole-file read and replace helpers, so a save never leaves a half-written file. Settings that
 * cannot be parsed are moved aside and replaced with defaults, while a missing node file simply
 * means no choice was stored.
 */
#include "persistence/config_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "boot_log/log.hpp"
#include "persistence/atomic_file.hpp"
#include "platform/paths.hpp"

namespace norvel {

namespace {
const Logger kLog{"persistence::config_file"};

Result<std::filesystem::path> ensure_dir(std::filesystem::path dir) {
  std::error_code ec;
  // An existing directory also makes this return false, so only the error code tells success from
  // failure.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec.message()));
  return dir;
}

// Lead bytes and lengths only; enough to refuse a file that is not text.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // 0x80 to 0xC1 are continuation bytes or leads of overlong forms, and from 0xF5 on the code
    // point would pass U+10FFFF; both get length 0 and are refused.
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xC2 && lead < 0xE0 ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 0;
    // A character cut off at the end fails here: E2 82 alone asks for 3 bytes but only 2 are
    // there.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Matches ASCII bytes only, so trimming cannot cut into a multi-byte UTF-8 character.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

Result<std::filesystem::path> data_dir() {
  if (const char* override_dir = std::getenv(kTestDataDirVariable);
      override_dir != nullptr && *override_dir != '\0') {
    return ensure_dir(override_dir);
  }
  auto base = platform::user_data_base();
  if (!base) return fail(AppError::internal("OS data dir unavailable"));
  return ensure_dir(*base / "NorvelVPN");
}

Result<std::filesystem::path> config_path() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  return *dir / "config.json";
}

Status save_settings(const AppSettings& settings) {
  auto path = config_path();
  if (!path) return fail(path.error());
  return replace_file(*path, serialize_settings(settings));
}

Result<AppSettings> load_settings() {
  auto path = config_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    AppSettings defaults;
    // The first run writes the defaults out; if that fails, the caller gets the error instead of
    // the defaults.
    if (auto saved = save_settings(defaults); !saved) return fail(saved.error());
    return defaults;
  }
  auto text = read_file(*path);
  if (!text) return fail(text.error());
  auto parsed = parse_settings(*text);
  if (parsed) return *parsed;

  kLog.warn("config.json parse failed (" + parsed.error() + "); falling back to defaults");
  auto backup = *path;
  backup.replace_filename("config.json.bak");
  // Must come before the save below, which would otherwise overwrite the damaged file. An older
  // backup is replaced.
  std::filesystem::rename(*path, backup, ec);  // best effort: keep it for inspection
  AppSettings defaults;
  if (auto saved = save_settings(defaults); !saved) return fail(saved.error());
  return defaults;
}

// Trims both ends and keeps inner spaces: " Node 1\n" becomes "Node 1". Text of nothing but
// whitespace gives no name.
std::optional<std::string> trimmed_node_name(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

Result<std::optional<std::string>> load_last_node() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  auto path = *dir / "last-node.txt";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>{};
  auto text = read_file(path);
  if (!text) return fail(text.error());
  if (!valid_utf8(*text)) return fail(AppError::io("stream did not contain valid UTF-8"));
  // Names are trimmed here and not when saved, so a stored blank name reads back as no choice.
  return trimmed_node_name(*text);
}

Status save_last_node(std::string_view name) {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  // Saves can overlap (node selection and the start-up choice); each writes
  // a temporary file of its own and the rename makes the last one win whole.
  return replace_file(*dir / "last-node.txt", name);
}

}  // namespace norvel
