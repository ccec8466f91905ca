#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "boot_log/log.hpp"
#include "commands/harness.hpp"
#include "persistence/atomic_file.hpp"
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

  // Nor does a single-field change: memory keeps saying what the file says.
  auto mode = h.call("settings_set_mode", {{"mode", "tun"}});
  EXPECT_EQ(mode.reply.value["kind"], "Io");
  EXPECT_EQ(h.state.settings(), AppSettings{});
}

// The page, the tray, the close prompt and the engine all save the settings,
// often at once. Every save succeeds, config.json is never torn, and it ends
// as the record in memory.
TEST(SettingsCommands, OverlappingSavesFromEveryWriterNeverTearTheFile) {
  CommandHarness h;
  ASSERT_TRUE(save_settings(AppSettings{}));
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<bool> writing{true};
  std::atomic<int> failed_saves{0};
  std::atomic<int> torn_reads{0};
  auto write = [&](int writer, int round) {
    const bool odd = round % 2 != 0;
    switch (writer % 4) {
      case 0: {  // the settings page
        nlohmann::json record = {{"mode", odd ? "tun" : "system_proxy"},
                                 {"logLevel", odd ? "error" : "info"}};
        return h.call("settings_update", {{"settings", record}}).ok();
      }
      case 1:  // the page's mode switch
        return h.call("settings_set_mode", {{"mode", odd ? "system_proxy" : "tun"}}).ok();
      case 2:  // the close prompt
        return h
            .call("window_apply_close_choice",
                  {{"behavior", "minimize_to_tray"}, {"remember", true}})
            .ok();
      default:  // the tray's mode switch and the engine's saved mode
        return static_cast<bool>(h.state.update_settings(
            [odd](AppSettings& s) { s.notify_on_connect = odd; }, save_settings));
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      while (writing) {
        auto text = read_file(h.config_file());
        if (!text || !parse_settings(*text)) ++torn_reads;
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (!write(t, i)) ++failed_saves;
        }
      });
    }
    writers.clear();
    writing = false;
  }
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  auto saved = parse_settings(read_text(h.config_file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, h.state.settings());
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
