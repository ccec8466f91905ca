#include <gtest/gtest.h>

#include "boot_log/log.hpp"
#include "commands/harness.hpp"
#include "persistence/config_file.hpp"

namespace norvel {
namespace {

using testing::CommandHarness;
using testing::read_text;

TEST(SettingsCommands, UpdateSavesTheWholeRecordWithDefaultsForMissingKeys) {
  CommandHarness h;
  AppSettings stored;
  stored.log_level = EngineLogLevel::Error;
  ASSERT_TRUE(save_settings(stored));

  auto answer = h.call("settings_update", {{"settings", {{"mode", "tun"}, {"autoStart", false}}}});
  ASSERT_TRUE(answer.ok()) << answer.text();
  AppSettings expected;
  expected.mode = ProxyMode::Tun;
  expected.auto_start = false;
  EXPECT_EQ(answer.reply.value, settings_json(expected));
  EXPECT_EQ(h.state.settings(), expected);
  EXPECT_EQ(read_text(h.config_file()), serialize_settings(expected));
  // Launch at login is not this command's business.
  EXPECT_FALSE(std::filesystem::exists(h.autostart_file()));
}

TEST(SettingsCommands, AFailedSaveLeavesTheRecordInMemoryAlone) {
  CommandHarness h;
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(h.config_file() / "blocked");

  auto update = h.call("settings_update", {{"settings", {{"mode", "tun"}}}});
  EXPECT_EQ(update.reply.value["kind"], "Io");
  EXPECT_EQ(h.state.settings(), AppSettings{});

  // The single-field change keeps its value in memory, as documented.
  auto mode = h.call("settings_set_mode", {{"mode", "tun"}});
  EXPECT_EQ(mode.reply.value["kind"], "Io");
  EXPECT_EQ(h.state.settings().mode, ProxyMode::Tun);
}

TEST(SettingsCommands, SetModeSavesAtOnceAndLogsTheModeName) {
  CommandHarness h;
  ScopedLogCapture logs;
  EXPECT_EQ(h.call("settings_set_mode", {{"mode", "tun"}}).text(), "null");
  EXPECT_TRUE(logs.contains("vpn mode updated mode=Tun"));
  EXPECT_EQ(parse_settings(read_text(h.config_file()))->mode, ProxyMode::Tun);
}

TEST(SettingsCommands, AutostartWritesOrRemovesTheEntryThenSaves) {
  CommandHarness h;
  ScopedLogCapture logs;
  EXPECT_EQ(h.call("settings_set_autostart", {{"enable", true}}).text(), "null");
  EXPECT_TRUE(read_text(h.autostart_file()).find("Exec=/opt/norvel/norvel-desktop --silent\n") !=
              std::string::npos);
  EXPECT_TRUE(parse_settings(read_text(h.config_file()))->auto_start);
  EXPECT_TRUE(logs.contains("autostart updated enable=true"));

  for (int round = 0; round < 2; ++round) {  // the second time there is no file left
    EXPECT_EQ(h.call("settings_set_autostart", {{"enable", false}}).text(), "null");
    EXPECT_FALSE(std::filesystem::exists(h.autostart_file()));
    EXPECT_FALSE(parse_settings(read_text(h.config_file()))->auto_start);
    EXPECT_EQ(h.call("settings_get").reply.value["autoStart"], false);
  }
}

// A registration change that fails leaves autoStart saying what is on disk.
TEST(SettingsCommands, AutostartFailuresKeepTheSetting) {
  {
    CommandHarness h;  // removal fails: something that is not a file is in the way
    std::filesystem::create_directories(h.autostart_file() / "blocked");
    auto answer = h.call("settings_set_autostart", {{"enable", false}});
    EXPECT_EQ(answer.reply.value["kind"], "Io") << answer.text();
    EXPECT_TRUE(h.state.settings().auto_start);
    EXPECT_FALSE(std::filesystem::exists(h.config_file()));
  }
  {
    CommandHarness h;  // no home at all
    testing::ScopedEnv no_home("HOME", std::nullopt);
    testing::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    ASSERT_TRUE(h.call("settings_update", {{"settings", {{"autoStart", false}}}}).ok());
    auto answer = h.call("settings_set_autostart", {{"enable", true}});
    EXPECT_EQ(answer.text(), R"({"kind":"Internal","message":"HOME not set"})");
    EXPECT_FALSE(h.state.settings().auto_start);
  }
}

}  // namespace
}  // namespace norvel
