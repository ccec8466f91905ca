/*
 * Builds the login entry's text and puts it into, or takes it out of, the user's autostart folder.
 * The text passes through two layers in a fixed order: each argument is quoted by the Exec rules,
 * then the joined line gets the string escapes. enable() works out both the path and the full text
 * before it writes, so a failure in either leaves an existing entry untouched.
 */
#include "platform/linux/autostart.hpp"

#include <cstdlib>

namespace norvel::platform::linux_desktop {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// One argument under the Exec quoting rules, before the string escapes.
std::optional<std::string> quote_argument(std::string_view arg) {
  std::string out;
  // An empty argument still needs its quotes, or it would vanish from the line.
  bool quote = arg.empty();
  for (char c : arg) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 path are negative and would be refused
    // below as control characters.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    if (kReserved.find(c) != std::string_view::npos || c == '\r') quote = true;
    // All four are in kReserved too, so a backslash added here always ends up inside quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (!quote) return out;
  return "\"" + out + "\"";
}

// The general string escapes, applied last: readers undo them first.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> desktop_exec_line(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().find('=') != std::string::npos) return std::nullopt;
  std::string line;
  for (const auto& arg : argv) {
    auto quoted = quote_argument(arg);
    if (!quoted) return std::nullopt;
    if (!line.empty()) line += ' ';
    line += *quoted;
  }
  // For the program /opt/a$b/app, quoting gives "/opt/a\$b/app" and this step "/opt/a\\$b/app".
  return escape_string_value(line);
}

Result<std::string> autostart_entry(std::string_view program) {
  // Checked first because the quoting looks at single bytes and would pass broken UTF-8 through.
  auto exec = valid_utf8(program)
                  ? desktop_exec_line({std::string(program), std::string(kSilentFlag)})
                  : std::nullopt;
  if (!exec) return fail(AppError::internal("exe path cannot be written into an autostart entry"));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=NorvelVPN\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(AutostartOptions options) : options_(std::move(options)) {}

Result<std::filesystem::path> XdgAutostart::registration_file() const {
  std::filesystem::path config;
  // An empty value is not absolute either, so it falls through to HOME like an unset one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return fail(AppError::internal("HOME not set"));
  }
  return config / "autostart" / (std::string(kLaunchLabel) + ".desktop");
}

Result<std::string> XdgAutostart::registration_text() const {
  auto program =
      options_.executable ? Result<std::string>(*options_.executable) : current_executable();
  if (!program) return fail(program.error());
  return autostart_entry(*program);
}

Status XdgAutostart::enable() {
  auto file = registration_file();
  if (!file) return fail(file.error());
  auto entry = registration_text();
  if (!entry) return fail(entry.error());
  return write_registration_file(*file, *entry);
}

Status XdgAutostart::disable() {
  auto file = registration_file();
  if (!file) return fail(file.error());
  return delete_registration_file(*file);
}

}  // namespace norvel::platform::linux_desktop
