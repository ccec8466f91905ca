#pragma once

#include <optional>
#include <string>

namespace norvel::platform::linux_desktop {

// What the choice of proxy backend looks at. desktop_facts() reads them from
// the running session; tests write them by hand.
struct DesktopFacts {
  std::string current_desktop;      // XDG_CURRENT_DESKTOP, e.g. "ubuntu:GNOME"
  std::string kde_session_version;  // KDE_SESSION_VERSION: "5", "6" or empty
  std::string kde_full_session;     // KDE_FULL_SESSION: "true" inside Plasma
  bool gnome_proxy_schema = false;  // org.gnome.system.proxy is installed
  bool kde6_tools = false;          // kwriteconfig6 and kreadconfig6 on PATH
  bool kde5_tools = false;          // kwriteconfig5 and kreadconfig5 on PATH
};

enum class ProxyBackendKind { None, GnomeSettings, Kde };

struct ProxyBackendChoice {
  ProxyBackendKind kind = ProxyBackendKind::None;
  // For Kde: which generation of the config tools (5 or 6) to run.
  std::optional<int> kde_tools;

  friend bool operator==(const ProxyBackendChoice&, const ProxyBackendChoice&) = default;
};

// The proxy setting the session's own applications read:
// - XDG_CURRENT_DESKTOP is a list in order of preference; its first entry
//   named below decides, compared without case.
// - GNOME, Unity, Budgie, Cinnamon (X-Cinnamon) and Pantheon read the GNOME
//   proxy settings; MATE does when the GNOME proxy schema is installed (it
//   is optional there).
// - KDE reads kioslaverc, written with the config tools of the session's
//   generation (KDE_SESSION_VERSION; the newest when unset), or of the other
//   generation when only that one is installed; with neither: none.
// - An empty XDG_CURRENT_DESKTOP (a session started by hand, an old display
//   manager) is taken as KDE only when KDE_FULL_SESSION=true says so, which
//   Plasma sets in every session; otherwise nothing is known and it is none.
// - Anything else (XFCE, LXQt, bare window managers) has no proxy setting
//   this program can change: none.
ProxyBackendChoice choose_proxy_backend(const DesktopFacts& facts);

// The facts of the session this process runs in.
DesktopFacts desktop_facts();

}  // namespace norvel::platform::linux_desktop
