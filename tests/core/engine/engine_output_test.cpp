/*
 * Checks what is learned from the engine's output and how its files are kept. Refusal lines are
 * turned into a reason that is fit to show, with secrets removed and any missing geo data file
 * named. Output is read from the offset where an attempt began, and the file is emptied once it
 * passes a limit. Shipped geo data fills gaps in the work folder without replacing what is there.
 */
#include "core/engine/engine_output.hpp"

#include <gtest/gtest.h>

#include "core/engine/geo_data.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using testing::read_text;
using testing::write_text;

TEST(EngineOutput, RefusalsCarryTheEnginesReasonRedactedAndNameMissingGeoData) {
  struct Case {
    std::string_view output;
    std::string_view reason;  // empty: no refusal found
    std::string_view geo_file;
  };
  // The first case loses the user, password, path and query of its URL and keeps only the host;
  // its escaped quotes come out plain. The third masks the secret handed to refusal_in. The last
  // has no fatal line and so is no refusal.
  const Case cases[] = {
      {"time=\"t\" level=info msg=\"Start initial configuration in progress\"\n"
       "time=\"t\" level=fatal msg=\"Parse config error: rules[0] [GEOIP,CN,DIRECT] error: can't "
       "download MMDB: Get \\\"https://user:pw@mirror.example/geo/x.mmdb?token=abc\\\": dial tcp: "
       "connection refused\"\n",
       "Parse config error: rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "
       "\"https://mirror.example/…\": dial tcp: connection refused",
       "geoip.metadb"},
      {"level=fatal msg=\"Parse config error: rules[3] [GEOSITE,cn,DIRECT] error: can't initial "
       "GeoSite: can't download GeoSite.dat: timeout\"",
       "Parse config error: rules[3] [GEOSITE,cn,DIRECT] error: can't initial GeoSite: can't "
       "download GeoSite.dat: timeout",
       "GeoSite.dat"},
      {"level=fatal msg=\"Parse config error: proxy 0: unsupport proxy type: anytls secret=SECRET\"\n",
       "Parse config error: proxy 0: unsupport proxy type: anytls secret=***", ""},
      {"level=info msg=\"Mihomo shutting down\"\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto refusal = refusal_in(c.output, "SECRET");
    // Fatal on mismatch, because the lines below dereference the refusal.
    ASSERT_EQ(refusal.has_value(), !c.reason.empty());
    if (!refusal) continue;
    EXPECT_EQ(refusal->reason, c.reason);
    EXPECT_EQ(refusal->geo_file, c.geo_file);
    std::string message = refusal_message(*refusal);
    EXPECT_NE(message.find(refusal->reason), std::string::npos);
    EXPECT_EQ(message.find("token"), std::string::npos);
    if (!c.geo_file.empty()) {
      EXPECT_NE(message.find("地理数据 " + std::string(c.geo_file)), std::string::npos);
    }
  }
  EXPECT_TRUE(announces_geo_download("level=info msg=\"Can't find MMDB, start download\""));
  EXPECT_TRUE(announces_geo_download("level=warning msg=\"MMDB invalid, remove and download\""));
  EXPECT_FALSE(announces_geo_download("level=info msg=\"Initial configuration complete\""));
}

TEST(EngineOutput, ReadingFromAnAttemptsOffsetAndKeepingTheFileBounded) {
  testing::TempDir dir;
  const auto file = dir.path() / "stdout.log";
  EXPECT_EQ(read_output_since(file, 0), "") << "no file yet";
  write_text(file, "before\nattempt line\n");
  // "before\n" is 7 bytes, so offset 7 is where the second line starts.
  EXPECT_EQ(read_output_since(file, 7), "attempt line\n");
  EXPECT_EQ(read_output_since(file, 7, 5), "line\n") << "only the last bytes";
  // The file holds 20 bytes; an offset of 500 can only come from before it was emptied, so
  // everything in it is new.
  EXPECT_EQ(read_output_since(file, 500), "before\nattempt line\n") << "emptied since: from the top";

  write_text(dir.path() / "stdout.log.1", "oldest\n");
  bound_output_file(file, 100);
  EXPECT_EQ(read_text(file), "before\nattempt line\n") << "within the limit: untouched";
  // 20 bytes exceed the limit of 10: the content replaces the older "oldest" copy.
  bound_output_file(file, 10);
  EXPECT_EQ(read_text(dir.path() / "stdout.log.1"), "before\nattempt line\n");
  EXPECT_EQ(output_size(file), 0u) << "emptied in place for the engine's next append";
}

TEST(GeoData, MissingFilesAreCopiedWholeAndTheEnginesOwnAreKept) {
  testing::TempDir dir;
  const auto shipped = dir.path() / "resources/geo";
  const auto work = dir.path() / "clash";
  write_text(shipped / "geoip.metadb", "shipped mmdb");
  write_text(shipped / "GeoSite.dat", "shipped site");
  write_text(work / "GeoSite.dat", "engine's newer site");

  // Only the names copied in this call are returned, so GeoSite.dat, already present, is left out.
  EXPECT_EQ(install_geo_data(shipped, work), std::vector<std::string>{"geoip.metadb"});
  EXPECT_EQ(read_text(work / "geoip.metadb"), "shipped mmdb");
  EXPECT_EQ(read_text(work / "GeoSite.dat"), "engine's newer site");
  EXPECT_FALSE(std::filesystem::exists(work / "geoip.metadb.norvel-partial"));
  EXPECT_TRUE(install_geo_data(shipped, work).empty()) << "nothing twice";
  EXPECT_TRUE(install_geo_data(dir.path() / "none", work).empty()) << "no shipped folder";

  // The geo folder is the sibling of the folder that holds the engine; a bare name has no folder
  // to start from.
  EXPECT_EQ(shipped_geo_dir(dir.path() / "resources/binaries/mihomo"), shipped);
  EXPECT_EQ(shipped_geo_dir("mihomo"), std::nullopt) << "an engine from PATH has none";
}

}  // namespace
}  // namespace norvel
