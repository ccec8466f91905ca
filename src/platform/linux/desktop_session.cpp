/*
 * Turns the session's environment, the installed tools and the GNOME schema into one choice of
 * proxy backend. desktop_facts() does the looking up, and choose_proxy_backend() works from those
 * facts alone, so equal facts give equal choices. The desktop list is walked in order until an
 * entry settles the matter, and KDE settles it even when the answer is no backend.
 */
#include "platform/linux/desktop_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/linux/gnome_proxy_store.hpp"

namespace norvel::platform::linux_desktop {

namespace {

// Desktops whose applications read org.gnome.system.proxy.
constexpr std::array<std::string_view, 6> kGnomeFamily = {"gnome",    "unity",      "budgie",
                                                          "cinnamon", "x-cinnamon", "pantheon"};

// The parts are views into `text`, which must outlive them. Empty parts in the middle are kept but
// a trailing one is not: "a::b:" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// Changes ASCII letters only, so the process locale cannot affect which names match.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The session's own generation first; the newest when it does not say.
ProxyBackendChoice kde(const DesktopFacts& facts) {
  const bool five_first = facts.kde_session_version == "5";
  const auto installed = [&](int generation) {
    return generation == 5 ? facts.kde5_tools : facts.kde6_tools;
  };
  for (int generation : {five_first ? 5 : 6, five_first ? 6 : 5}) {
    if (installed(generation)) return {ProxyBackendKind::Kde, generation};
  }
  return {};
}

// The entry of XDG_CURRENT_DESKTOP that names a backend, if any does.
std::optional<ProxyBackendChoice> choice_for(std::string_view desktop, const DesktopFacts& facts) {
  const std::string name = lowercase(desktop);
  // Without either generation's tools this is still an answer (None), not nullopt, so in
  // "KDE:GNOME" the GNOME entry is not tried.
  if (name == "kde") return kde(facts);
  if (std::find(kGnomeFamily.begin(), kGnomeFamily.end(), name) != kGnomeFamily.end()) {
    return ProxyBackendChoice{ProxyBackendKind::GnomeSettings, std::nullopt};
  }
  // Without the schema MATE gives nullopt, and the next entry gets its turn.
  if (name == "mate" && facts.gnome_proxy_schema) {
    return ProxyBackendChoice{ProxyBackendKind::GnomeSettings, std::nullopt};
  }
  return std::nullopt;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An executable file of that name in one of PATH's folders. Empty entries
// (the current folder) are skipped: where the program happens to run must
// not decide which tool it trusts.
bool on_path(std::string_view name) {
  const std::string path = environment("PATH");
  for (const auto folder : split(path, ':')) {
    if (folder.empty()) continue;
    const auto candidate = std::filesystem::path(folder) / name;
    std::error_code ec;
    // A folder can pass the X_OK test too, hence the file check. With `ec`, a PATH folder that
    // cannot be looked into counts as no match instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyBackendChoice choose_proxy_backend(const DesktopFacts& facts) {
  if (facts.current_desktop.empty()) {
    if (lowercase(facts.kde_full_session) == "true") return kde(facts);
    return {};
  }
  for (const auto entry : split(facts.current_desktop, ':')) {
    if (auto choice = choice_for(entry, facts)) return *choice;
  }
  return {};
}

DesktopFacts desktop_facts() {
  DesktopFacts facts;
  facts.current_desktop = environment("XDG_CURRENT_DESKTOP");
  facts.kde_session_version = environment("KDE_SESSION_VERSION");
  facts.kde_full_session = environment("KDE_FULL_SESSION");
  facts.gnome_proxy_schema = gnome_proxy_schema_installed();
  // A generation counts only with both tools, one to write the settings and one to read them back.
  facts.kde6_tools = on_path("kwriteconfig6") && on_path("kreadconfig6");
  facts.kde5_tools = on_path("kwriteconfig5") && on_path("kreadconfig5");
  return facts;
}

}  // namespace norvel::platform::linux_desktop
