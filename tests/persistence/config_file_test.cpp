/*
 * Exercises the stored settings, the choice of data directory, the remembered node name and atomic
 * file replacement against real files on disk. Each test, and each table row that touches a file,
 * works in its own IsolatedHome, so nothing stored by one case reaches the next. A case usually
 * plants a file, calls the loader or saver, and then compares both the returned value and what is
 * left in the folder. The folder listing matters as much as the value, because a stray temporary
 * copy or backup shows up only there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "persistence/atomic_file.hpp"
#include "persistence/config_file.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using testing::IsolatedHome;
using testing::read_text;
using testing::write_text;

// Directory iteration has no defined order, so the names are sorted to compare equal between runs.
// Only the top level is listed: for config.json/inner the result is just "config.json".
std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Compared as raw bytes, so key order, the two-space indent and the missing line end after the
// closing brace are all part of what is expected. A new setting or a changed default has to be
// entered here too.
constexpr const char* kDefaultFile = R"({
  "mode": "system_proxy",
  "autoStart": true,
  "autoConnectOnStart": true,
  "closeBehavior": "minimize_to_tray",
  "autoReconnectOnNetworkChange": true,
  "autoReconnectOnWake": true,
  "updateCheckFrequency": "on_each_start",
  "notifyOnConnect": true,
  "notifyOnPlanExpiring": true,
  "notifyOnAppUpdate": true,
  "logLevel": "info",
  "onboardingCompleted": false,
  "closeBehaviorChosen": false
})";

TEST(Settings, MissingFileWritesTheDefaultFileByteForByte) {
  IsolatedHome home;
  auto loaded = load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, AppSettings{});
  EXPECT_EQ(read_text(home.data_dir() / "config.json"), kDefaultFile);
}

// What a stored file reads as. A parse error means: backup kept, defaults
// written and returned.
TEST(Settings, ReadingRules) {
  AppSettings tun;
  tun.mode = ProxyMode::Tun;
  AppSettings quit_daily;
  quit_daily.close_behavior = CloseBehavior::QuitApp;
  quit_daily.update_check_frequency = UpdateCheckFrequency::Daily;
  quit_daily.log_level = EngineLogLevel::Error;
  quit_daily.onboarding_completed = true;

  struct Case {
    const char* name;
    std::string file;
    std::optional<AppSettings> expected;  // nullopt: parse error
  };
  // Absent keys take their defaults and unknown keys are ignored, but a known key with a wrong
  // type or an unlisted value rejects the whole file. A repeated key is rejected even when both
  // values agree. An empty file is a parse error, unlike a missing one.
  const std::vector<Case> cases = {
      {"empty object", "{}", AppSettings{}},
      {"spaces around", " \n\t{}\n\n ", AppSettings{}},
      {"tun and a foreign key", R"({"mode": "tun", "theme": "dark"})", tun},
      {"any key order", R"({"onboardingCompleted": true, "logLevel": "error",
          "updateCheckFrequency": "daily", "closeBehavior": "quit_app"})",
       quit_daily},
      {"bad logLevel", R"({"logLevel": "debug"})", std::nullopt},
      {"enum in wrong case", R"({"mode": "Tun"})", std::nullopt},
      {"duplicate key", R"({"mode": "tun", "mode": "tun"})", std::nullopt},
      {"trailing garbage", R"({"mode": "tun"} x)", std::nullopt},
      {"two objects", "{}{}", std::nullopt},
      {"bool as string", R"({"autoStart": "true"})", std::nullopt},
      {"bool as number", R"({"autoStart": 1})", std::nullopt},
      {"null value", R"({"autoStart": null})", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"not json", "mode=tun", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    auto config = home.data_dir() / "config.json";
    write_text(config, c.file);

    auto loaded = load_settings();
    // Holds for the unparsable rows too: load_settings recovers from a parse error and reports
    // success, so only the backup and the rewritten file tell the two outcomes apart.
    ASSERT_TRUE(loaded);
    if (c.expected) {
      EXPECT_EQ(*loaded, *c.expected);
      EXPECT_EQ(read_text(config), c.file) << "a readable file is not rewritten";
      EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "config.json.bak"));
    } else {
      EXPECT_EQ(*loaded, AppSettings{});
      EXPECT_EQ(read_text(config), kDefaultFile);
      // The backup must hold the rejected text unchanged, since config.json itself has just been
      // overwritten with the defaults.
      EXPECT_EQ(read_text(home.data_dir() / "config.json.bak"), c.file);
    }
  }
}

// Loading leaves an unknown key in the file, as the table above shows; saving writes known
// settings only, so "theme" is gone afterwards.
TEST(Settings, SaveRoundTripsAndDropsForeignKeys) {
  IsolatedHome home;
  write_text(home.data_dir() / "config.json", R"({"mode": "tun", "theme": "dark"})");
  auto loaded = load_settings();
  ASSERT_TRUE(loaded);
  // Moves a second field off its default, next to the mode read from the file, so the round trip
  // covers a loaded value and a changed one.
  loaded->notify_on_connect = false;
  ASSERT_TRUE(save_settings(*loaded));

  auto text = read_text(home.data_dir() / "config.json");
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto reparsed = parse_settings(text);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(*reparsed, *loaded);
  // A single name proves that the save left neither a temporary copy nor a backup.
  EXPECT_EQ(file_names(home.data_dir()), std::vector<std::string>{"config.json"});
}

TEST(Settings, UnreadableFileIsAnErrorAndStaysUntouched) {
  IsolatedHome home;
  // A folder in the file's place: its metadata reads, its content does not.
  auto config = home.data_dir() / "config.json";
  // The inner folder makes config.json a non-empty directory, which a plain remove cannot delete.
  // Its survival shows that the path was not cleared to make room for defaults.
  std::filesystem::create_directories(config / "inner");
  auto loaded = load_settings();
  ASSERT_FALSE(loaded);
  // Unlike a parse error, a read failure goes back to the caller: no defaults are returned and no
  // backup is made.
  EXPECT_EQ(loaded.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(config / "inner"));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "config.json.bak"));
}

TEST(DataDir, OverrideAndDefault) {
  IsolatedHome home;
  {
    // Three levels are missing, so data_dir has to create the whole chain and not just the last
    // folder.
    auto missing = home.home() / "a/b/c";
    testing::ScopedEnv env("NORVEL_TEST_DATA_DIR", missing.string());
    auto dir = data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, missing);
    EXPECT_TRUE(std::filesystem::is_directory(missing));
  }
  {
    // An empty override counts as no override; it is not taken as a path.
    testing::ScopedEnv env("NORVEL_TEST_DATA_DIR", "");
    auto dir = data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home.home() / "share/NorvelVPN");
  }
  {
    // With XDG_DATA_HOME removed as well, the lookup falls back to .local/share under the home
    // folder.
    testing::ScopedEnv env("NORVEL_TEST_DATA_DIR", std::nullopt);
    testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    auto dir = data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home.home() / ".local/share/NorvelVPN");
  }
  {
    // A file where the directory should be cannot become one.
    write_text(home.home() / "blocked", "x");
    // The parent "blocked" is a regular file, so creating "blocked/sub" fails and the error must
    // reach the caller.
    testing::ScopedEnv env("NORVEL_TEST_DATA_DIR", (home.home() / "blocked/sub").string());
    auto dir = data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), AppError::Kind::Io);
  }
}

TEST(LastNode, ReadsTrimmedNameOrNothing) {
  // The first element is the file's content, with nullopt meaning that no file is written; the
  // second is the name expected back. A missing, empty or blank file all give nullopt without an
  // error. Trimming affects the ends only: the space inside "Tokyo 2" stays.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},     {"", std::nullopt},     {" \n\t ", std::nullopt},
      {"  🇭🇰 香港 01\n", "🇭🇰 香港 01"}, {"Tokyo 2", "Tokyo 2"},
  };
  for (const auto& [file, expected] : cases) {
    IsolatedHome home;
    if (file) write_text(home.data_dir() / "last-node.txt", *file);
    auto loaded = load_last_node();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, expected);
  }
  IsolatedHome home;
  // The bytes 0xff and 0xfe never occur in UTF-8, so this content is reported as an error instead
  // of being returned as a name.
  write_text(home.data_dir() / "last-node.txt", "bad \xff\xfe bytes");
  auto loaded = load_last_node();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), AppError::Kind::Io);
}

TEST(LastNode, OverlappingSavesAlwaysLeaveOneWholeName) {
  IsolatedHome home;
  // The two names differ in both letter and length, so a mixed or cut-off file equals neither. A
  // file holding only the first 4096 bytes of b, for example, fails the comparison with a by its
  // letters and with b by its length.
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while the threads run; a and b
    // may be references since the threads are joined before they go out of scope. Threads 1 and 3
    // save a, threads 0 and 2 save b.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(save_last_node(t % 2 ? a : b));
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      auto name = load_last_node();
      ASSERT_TRUE(name);
      // The reader may get here before the first save has finished, so an absent name is accepted;
      // a damaged one is not.
      if (*name) {
        ASSERT_TRUE(**name == a || **name == b);
      }
    }
  });
  // Destroying a std::jthread joins it, so this waits for the writers and the reader. Without it
  // the checks below would race with saves still in progress.
  writers.clear();
  auto name = load_last_node();
  ASSERT_TRUE(name && *name);
  EXPECT_TRUE(**name == a || **name == b);
  // No temporary files are left behind.
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) {
    EXPECT_EQ(entry.path().filename(), "last-node.txt");
  }
}

// A write that fails (a full disk, a folder in the file's place) leaves
// neither the target changed nor its temporary copy behind.
TEST(AtomicFile, AFailedReplaceLeavesNoTemporaryFile) {
  IsolatedHome home;
  const auto dir = home.data_dir();
  std::filesystem::create_directories(dir / "config.json" / "inner");
  auto replaced = replace_file(dir / "config.json", "{}");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), AppError::Kind::Io);
  // The one name left is the folder that was there before; a forgotten temporary copy would appear
  // as a second entry.
  EXPECT_EQ(file_names(dir), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json" / "inner"));
}

TEST(LastNode, SavesExactBytesWithoutLineEnd) {
  IsolatedHome home;
  // Loading trims white space, so a round trip would hide an added line end. That is why the raw
  // file is compared.
  ASSERT_TRUE(save_last_node("日本 03"));
  EXPECT_EQ(read_text(home.data_dir() / "last-node.txt"), "日本 03");
}

}  // namespace
}  // namespace norvel
