/*
 * Checks the updater's decisions without contacting an update service: version codes, the update
 * record, source order, file names, digests and partial files. The record tests share one sample,
 * which is read into a typed value, written back as JSON and read again, or damaged in one place
 * and refused. The file tests work on names alone or inside a temporary directory. The tests keep
 * no common state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "core/updater/updater_download.hpp"
#include "core/updater/updater_info.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using Json = nlohmann::json;

// A code is major * 10000 + minor * 100 + patch, so "2.10.5" gives 20000 + 1000 + 5 = 21005.
// Missing parts count as 0, and so does a part that is not wholly digits: "-1.2.3" gives 203 and
// "1.2.3beta" gives 10200. A fourth part is ignored.
TEST(UpdaterBuildIdentity, VersionCodeUserAgentAndPlatformWord) {
  const std::vector<std::pair<std::string, std::uint64_t>> codes = {
      {"1.0.0", 10000},    {"1.1.0", 10100}, {"2.10.5", 21005}, {"1.2", 10200},     {"3", 30000},
      {"1.x.3", 10003},    {"", 0},          {"1..2", 10002},   {"1.2.3.4", 10203}, {"-1.2.3", 203},
      {"1.2.3beta", 10200}};
  for (const auto& [name, code] : codes) EXPECT_EQ(version_code(name), code) << name;
  EXPECT_EQ(version_code(kVersionName), 10000u);
  EXPECT_EQ(kPlatformWord, "linux");
  EXPECT_EQ(updater_user_agent(), "NorvelVPN-Desktop/1.0.0 (Linux)");
}

// Builds a fresh record on each call, so a test may change its copy freely. It holds the edge
// cases on purpose: a null guide URL, a source without a region, and the largest 32-bit priority.
Json full_record() {
  return Json::parse(R"({
    "latestVersionName": "1.1.0", "latestVersionCode": 10100, "forceUpdate": true,
    "minSupportedVersionCode": 9000, "title": "NorvelVPN 1.1.0", "changelog": ["a", "b"],
    "fileName": "N.AppImage", "fileSize": 786432, "sha256": "ab12", "downloadSiteUrl": "https://d/",
    "installGuideUrl": null, "updateAvailable": true,
    "sources": [{"name": "primary", "url": "https://p/f", "priority": 0, "region": "cn"},
                {"name": "mirror", "url": "https://m/f", "priority": 4294967295}]})");
}

TEST(UpdateInfoRecord, ReadsTheServiceRecordAndWritesItsKeysInOrder) {
  auto info = update_info_from_json(full_record());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->sources[1].priority, 4294967295u);
  EXPECT_FALSE(info->sources[1].region);
  auto out = update_info_json(*info);
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  // The expected order is not alphabetical, so a JSON type that sorts its keys would fail here.
  // The input's `updateAvailable` is not among the keys written.
  EXPECT_EQ(keys, (std::vector<std::string>{"latestVersionName", "latestVersionCode", "forceUpdate",
                                            "minSupportedVersionCode", "title", "changelog",
                                            "fileName", "fileSize", "sha256", "downloadSiteUrl",
                                            "installGuideUrl", "sources"}));
  // The mirror came without a region and is written with an explicit null, which the second read
  // below must accept as well.
  EXPECT_EQ(out["sources"][1].dump(),
            R"({"name":"mirror","url":"https://m/f","priority":4294967295,"region":null})");
  // What the page sends back is read the same way.
  auto again = update_info_from_json(Json::parse(out.dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(update_info_json(*again), out);
}

// Each case spoils one field of an otherwise valid record, so the reason can only come from that
// change. A fault inside a source is reported with the outer field first, then the inner one.
TEST(UpdateInfoRecord, RefusesRecordsThatCannotDriveAnInstall) {
  struct Case {
    std::function<void(Json&)> change;
    std::string reason;
  };
  // Erasing a field and setting it to null give different reasons. The priority 4294967296 is one
  // more than the value the sample record is accepted with. Assigning {1} makes the array [1],
  // which has the right shape but the wrong element type.
  const std::vector<Case> cases = {
      {[](Json& j) { j.erase("fileName"); }, "missing field `fileName`"},
      {[](Json& j) { j["fileSize"] = -1; }, "field `fileSize`: expected an unsigned integer"},
      {[](Json& j) { j["fileSize"] = 1.5; }, "field `fileSize`: expected an unsigned integer"},
      {[](Json& j) { j["sha256"] = nullptr; }, "field `sha256`: expected a string"},
      {[](Json& j) { j["changelog"] = {1}; }, "field `changelog`: expected strings"},
      {[](Json& j) { j["sources"][0]["priority"] = 4294967296; },
       "field `sources`: field `priority`: expected a smaller number"},
      {[](Json& j) { j["sources"][0].erase("url"); }, "field `sources`: missing field `url`"},
      {[](Json& j) { j["installGuideUrl"] = 3; },
       "field `installGuideUrl`: expected a string or null"},
  };
  for (const auto& c : cases) {
    auto record = full_record();
    c.change(record);
    auto info = update_info_from_json(record);
    ASSERT_FALSE(info) << c.reason;
    EXPECT_EQ(info.error(), c.reason);
  }
}

// The sort has to be stable: in the second list w moves to the front with priority 0, while x, y
// and z share priority 1 and keep their given order.
TEST(UpdateSources, OrderedByPriorityWithTiesInListOrder) {
  auto names = [](const std::vector<UpdateSource>& sources) {
    std::string out;
    for (const auto& s : sources) out += s.name;
    return out;
  };
  EXPECT_EQ(names(sources_in_order({{"c", "", 2, {}}, {"a", "", 0, {}}, {"b", "", 1, {}}})), "abc");
  EXPECT_EQ(names(sources_in_order(
                {{"x", "", 1, {}}, {"y", "", 1, {}}, {"w", "", 0, {}}, {"z", "", 1, {}}})),
            "wxyz");
}

// Only the exact names "." and ".." are refused for their dots; "..a" and "a.." are ordinary
// names. Both slash kinds are refused, even though a backslash is legal in a Linux file name.
TEST(UpdateFiles, SingleFileNamesOnly) {
  for (std::string_view ok : {"NorvelVPN-1.1.0.dmg", "a", "..a", "a..", ".hidden"}) {
    EXPECT_TRUE(is_single_file_name(ok)) << ok;
  }
  // The explicit length 3 keeps the embedded NUL in the view. Built from the bare literal it would
  // end at "a", which is an accepted name.
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "a/b", "/abs", "a\\b",
                                                            "..\\x", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_single_file_name(bad)) << bad;
  }
}

#ifndef __APPLE__
// The suffix must come last, be lower case and follow a non-empty stem, so "NorvelVPN.deb.sh",
// "NorvelVPN.DEB" and ".deb" all fail.
TEST(UpdateFiles, OnLinuxOnlyDebianPackagesAreInstallers) {
  for (std::string_view ok : {"NorvelVPN-1.1.0-linux.deb", "a.deb"}) {
    EXPECT_TRUE(is_platform_installer(ok)) << ok;
  }
  for (std::string_view bad : {"NorvelVPN-1.1.0-linux.AppImage", "NorvelVPN-1.1.0.dmg",
                               "NorvelVPN.deb.sh", "NorvelVPN.DEB", ".deb", "deb", ""}) {
    EXPECT_FALSE(is_platform_installer(bad)) << bad;
  }
}
#endif

TEST(UpdateFiles, DigestIsLowerCaseHexOfTheWholeFile) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "abc", "abc");
  auto digest = sha256_file(dir.path() / "abc");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = sha256_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
  // A search from position 0 that yields 0 means "starts with". The text after the prefix is left
  // open.
  EXPECT_EQ(missing.error().message().rfind("read for hash: ", 0), 0u);
}

// Both calls name the same target while the first file still exists, so the second must pick
// another name. Each name is the target's own, a distinguishing part, then ".partial", in the
// target's directory.
TEST(UpdateFiles, EachAttemptGetsItsOwnPartialFile) {
  testing::TempDir dir;
  auto first = create_partial_file(dir.path() / "N.dmg");
  auto second = create_partial_file(dir.path() / "N.dmg");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& path : {*first, *second}) {
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_EQ(path.filename().string().rfind("N.dmg.", 0), 0u);
    EXPECT_EQ(path.extension(), ".partial");
  }
}

}  // namespace
}  // namespace norvel
