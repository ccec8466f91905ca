/*
 * Checks that the engine's logs are copied from its work folder into the program's log folder, and
 * that each reason for not copying is written to the diagnostic log.
 */
#include "core/engine/engine_logs.hpp"

#include <gtest/gtest.h>

#include "boot_log/log.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using testing::read_text;
using testing::write_text;

TEST(EngineLogs, CollectsTheWorkFolderLogsOrSaysWhyNot) {
  testing::IsolatedHome home;
  const auto diag = home.log_dir() / "diagnostic.log";
  collect_engine_logs();
  EXPECT_NE(read_text(diag).find("mihomo log collect skipped missing source=" +
                                 (home.data_dir() / "clash/logs").string()),
            std::string::npos);

  // An older copy is already in place, so the collection has to overwrite it and not skip a name
  // that exists.
  write_text(home.log_dir() / "mihomo/engine.log", "old\n");
  write_text(home.data_dir() / "clash/logs/engine.log", "new\n");
  write_text(home.data_dir() / "clash/logs/rotated.1", "older\n");
  collect_engine_logs();
  EXPECT_EQ(read_text(home.log_dir() / "mihomo/engine.log"), "new\n");
  EXPECT_EQ(read_text(home.log_dir() / "mihomo/rotated.1"), "older\n");

  // The data directory cannot be made: a file stands where a folder must go.
  write_text(home.home() / "blocker", "");
  // Only the data directory is redirected, to a path below a regular file; the log folder stays
  // usable, so the failure can still be recorded there.
  testing::ScopedEnv broken("NORVEL_TEST_DATA_DIR", (home.home() / "blocker/data").string());
  ScopedLogCapture logs;
  collect_engine_logs();
  EXPECT_TRUE(logs.contains(R"(mihomo log collect failed data_dir e="Io()"));
  EXPECT_NE(read_text(diag).find("\tmihomo log collect failed data_dir error=Io("),
            std::string::npos);
}

}  // namespace
}  // namespace norvel
