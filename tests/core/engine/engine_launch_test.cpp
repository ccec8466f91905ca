/*
 * Checks how the engine's path is chosen: inside the resource folder when that is known, otherwise
 * a bare name and a logged warning.
 */
#include "core/engine/engine_launch.hpp"

#include <gtest/gtest.h>

#include "boot_log/log.hpp"

namespace norvel {
namespace {

TEST(EngineProgram, FromTheResourceFolderOrTheBareNameWithAWarning) {
  ScopedLogCapture logs;
  EXPECT_EQ(engine_program(std::filesystem::path("/opt/norvel")),
            std::filesystem::path("/opt/norvel/binaries/mihomo-x86_64-unknown-linux-gnu"));
  // Checked before the failing call, since both calls write to the same capture.
  EXPECT_FALSE(logs.contains("fallback binary path resolution failed"));

  EXPECT_EQ(engine_program(fail(AppError::io("no resource folder"))),
            std::filesystem::path("mihomo"));
  EXPECT_TRUE(
      logs.contains(R"x(fallback binary path resolution failed e="Io(\"no resource folder\")")x"));
}

}  // namespace
}  // namespace norvel
