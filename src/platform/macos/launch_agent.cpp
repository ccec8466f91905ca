/*
 * Registers the program to start at login by writing a property list into the user's LaunchAgents
 * folder and telling launchctl about it. enable() works out the path and the text before it
 * touches the disk, then writes the file and loads it; disable() unloads and then deletes. The
 * file is the registration that counts: errors in finding, writing or deleting it are returned,
 * while trouble with launchctl only reaches the debug log.
 */
#include "platform/macos/launch_agent.hpp"

#include <cstdlib>

#include "boot_log/log.hpp"
#include "platform/process_run.hpp"

namespace norvel::platform::macos {

namespace {

const Logger kLog{"platform::macos::launch_agent"};

// Escapes text for use between tags, so quotes need no escape: "A&B" becomes "A&amp;B". Nothing is
// returned if a character has no XML form.
std::optional<std::string> xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        // A literal CR would come back as a line feed.
        out += "&#13;";
        break;
      default:
        // XML 1.0 allows no control characters below 0x20 but tab, line feed and carriage return,
        // not even as references. Bytes from 0x80 up pass through, which is why the caller checks
        // the program path for valid UTF-8.
        if (byte < 0x20 && c != '\t' && c != '\n') return std::nullopt;
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> launch_agent_plist(std::string_view label, std::string_view program) {
  auto escaped_label = xml_text(label);
  auto escaped_program = xml_text(program);
  if (!escaped_label || !escaped_program || !valid_utf8(program)) {
    return fail(AppError::internal("exe path cannot be written into a property list"));
  }
  // launchd starts the program when the agent is loaded and, with KeepAlive false, does not
  // restart it after it quits. kSilentFlag goes in unescaped, so it must stay free of markup
  // characters.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key><string>" +
         *escaped_label +
         "</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         *escaped_program +
         "</string>\n"
         "        <string>" +
         std::string(kSilentFlag) +
         "</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key><true/>\n"
         "    <key>KeepAlive</key><false/>\n"
         "</dict>\n"
         "</plist>\n";
}

LaunchAgent::LaunchAgent(LaunchAgentOptions options) : options_(std::move(options)) {}

Result<std::filesystem::path> LaunchAgent::registration_file() const {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; it would otherwise give a path relative to the working
  // directory.
  if (home == nullptr || *home == '\0') return fail(AppError::internal("HOME not set"));
  return std::filesystem::path(home) / "Library" / "LaunchAgents" /
         (std::string(kLaunchLabel) + ".plist");
}

void LaunchAgent::launchctl(std::string_view verb, const std::filesystem::path& file) const {
  auto ran = run_process(
      {options_.launchctl, {std::string(verb), file.string()}, std::nullopt, options_.call_limit});
  // Text on standard error counts as a complaint even with exit status 0.
  if (!ran) {
    kLog.debug("launchctl did not run", {{"verb", verb}, {"detail", ran.error().detail}});
  } else if (!ran->success() || !trim_ascii(ran->err).empty()) {
    kLog.debug("launchctl complained", {{"verb", verb}, {"detail", failure_detail(*ran)}});
  }
}

Result<std::string> LaunchAgent::registration_text() const {
  // A given executable replaces the lookup of the running one; enable() writes exactly the text
  // returned here.
  auto program =
      options_.executable ? Result<std::string>(*options_.executable) : current_executable();
  if (!program) return fail(program.error());
  return launch_agent_plist(kLaunchLabel, *program);
}

Status LaunchAgent::enable() {
  auto file = registration_file();
  if (!file) return fail(file.error());
  auto plist = registration_text();
  if (!plist) return fail(plist.error());
  if (auto written = write_registration_file(*file, *plist); !written) return written;
  // Has to follow the write, since launchctl reads the file it is given.
  launchctl("load", *file);
  return {};
}

Status LaunchAgent::disable() {
  auto file = registration_file();
  if (!file) return fail(file.error());
  auto exists = registration_file_exists(*file);
  if (!exists) return fail(exists.error());
  // Without a file there is nothing to undo, so a repeated disable succeeds and never runs
  // launchctl.
  if (!*exists) return {};
  // Unloading names the agent by its file, so it has to come before the delete.
  launchctl("unload", *file);
  return delete_registration_file(*file);
}

}  // namespace norvel::platform::macos
