/*
 * Checks the two steps that pick a proxy backend on Linux: desktop_facts collects facts from the
 * environment and PATH, and choose_proxy_backend decides from those facts alone. The table test
 * fills in the facts by hand, so its rows do not depend on the machine. The last test sets up a
 * real environment and a folder of tools and runs both steps in sequence.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/linux/desktop_session.hpp"
#include "support/temp_env.hpp"

namespace norvel::platform::linux_desktop {
namespace {

// Flattens a choice into one word so that the table can compare strings: KDE with tool version 6
// becomes "kde6". A KDE choice without a tool version becomes "kde?", which no row expects, so it
// fails the comparison.
std::string describe(const ProxyBackendChoice& choice) {
  switch (choice.kind) {
    case ProxyBackendKind::GnomeSettings:
      return "gnome";
    case ProxyBackendKind::Kde:
      return "kde" + (choice.kde_tools ? std::to_string(*choice.kde_tools) : "?");
    case ProxyBackendKind::None:
      break;
  }
  return "none";
}

// For KDE the session version picks the tool pair, but the other pair is used if only that one is
// installed: version 5 with just the 6 tools gives "kde6". With neither pair the answer is "none",
// even when the GNOME schema is present. Desktops of the GNOME family need the schema, as the two
// MATE rows show.
TEST(DesktopSession, EachSessionGetsTheProxySettingItsApplicationsRead) {
  struct Case {
    DesktopFacts facts;
    const char* backend;
  };
  // current_desktop, KDE_SESSION_VERSION, KDE_FULL_SESSION, GNOME schema,
  // kwriteconfig6/kreadconfig6, kwriteconfig5/kreadconfig5
  const std::vector<Case> cases = {
      {{"GNOME", "", "", true, false, false}, "gnome"},
      {{"ubuntu:GNOME", "", "", true, false, false}, "gnome"},
      {{"Unity:Unity7:ubuntu", "", "", true, false, false}, "gnome"},
      {{"Budgie:GNOME", "", "", true, false, false}, "gnome"},
      {{"X-Cinnamon", "", "", true, false, false}, "gnome"},
      {{"Pantheon", "", "", true, false, false}, "gnome"},
      {{"gnome-flashback:GNOME", "", "", true, false, false}, "gnome"},
      {{"MATE", "", "", true, false, false}, "gnome"},
      {{"MATE", "", "", false, false, false}, "none"},
      // Letter case means nothing.
      {{"kde", "6", "true", false, true, true}, "kde6"},
      {{"KDE", "6", "true", false, true, true}, "kde6"},
      {{"KDE", "5", "true", false, true, true}, "kde5"},
      {{"KDE", "6", "true", false, false, true}, "kde5"},
      {{"KDE", "5", "true", false, true, false}, "kde6"},
      {{"KDE", "", "", false, true, true}, "kde6"},
      {{"KDE", "5", "true", true, false, false}, "none"},
      // The first entry that names a desktop decides.
      {{"KDE:GNOME", "5", "", true, false, true}, "kde5"},
      {{"XFCE", "", "", true, true, true}, "none"},
      {{"LXQt", "", "", true, true, true}, "none"},
      {{"sway", "", "", true, false, false}, "none"},
      // No desktop named: only Plasma's own marker counts, not what happens
      // to be installed.
      {{"", "", "", true, true, true}, "none"},
      {{"", "5", "true", true, true, true}, "kde5"},
      {{"", "", "true", false, false, false}, "none"},
      {{"XFCE", "5", "true", true, true, true}, "none"},
  };
  for (const auto& c : cases) {
    // The trace shows the three strings but not the installed flags, so the rows for KDE with
    // version 5 and "true" print the same text; compare expected and actual backend to tell them
    // apart.
    SCOPED_TRACE("XDG_CURRENT_DESKTOP=" + c.facts.current_desktop + " KDE_SESSION_VERSION=" +
                 c.facts.kde_session_version + " KDE_FULL_SESSION=" + c.facts.kde_full_session);
    EXPECT_EQ(describe(choose_proxy_backend(c.facts)), c.backend);
  }
}

TEST(DesktopSession, FactsComeFromTheEnvironmentAndExecutablesOnPath) {
  testing::TempDir empty_bin, kde_bin;
  for (const char* tool : {"kwriteconfig5", "kreadconfig5", "kwriteconfig6"}) {
    testing::write_text(kde_bin.path() / tool, "#!/bin/sh\n");
    ::chmod((kde_bin.path() / tool).c_str(), 0755);
  }
  // Present but not executable: not a tool.
  testing::write_text(kde_bin.path() / "kreadconfig6", "#!/bin/sh\n");
  // PATH begins with an empty entry, followed by a folder without tools, so the search has to
  // carry on to the last entry to find them.
  testing::ScopedEnv path("PATH", ":" + empty_bin.path().string() + ":" + kde_bin.path().string());
  testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  testing::ScopedEnv version("KDE_SESSION_VERSION", "6");
  // An unset variable must come out as an empty string in the facts.
  testing::ScopedEnv full("KDE_FULL_SESSION", std::nullopt);

  const DesktopFacts facts = desktop_facts();
  EXPECT_EQ(facts.current_desktop, "KDE");
  EXPECT_EQ(facts.kde_session_version, "6");
  EXPECT_EQ(facts.kde_full_session, "");
  EXPECT_TRUE(facts.kde5_tools);
  // A pair counts only when both of its tools can be run. kwriteconfig6 can, but kreadconfig6 was
  // never made executable, so the pair is incomplete.
  EXPECT_FALSE(facts.kde6_tools);
  // The session says version 6, yet only the 5 tools are complete, so the choice falls back to
  // them.
  EXPECT_EQ(describe(choose_proxy_backend(facts)), "kde5");
}

}  // namespace
}  // namespace norvel::platform::linux_desktop
