/*
 * Starts real shell children and checks that ChildProcess reports how each ended and collects it,
 * whether the owner polls, kills and waits, or just drops the object. Most tests finish by
 * expecting no zombie children at all, so a child left uncollected by one test can also fail a
 * later one in the same process.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "async/runtime.hpp"
#include "platform/child_stop.hpp"
#include "support/async_run.hpp"
#include "support/forked_program.hpp"

namespace norvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::zombie_children;

ChildProcess shell(const std::string& script) {
  auto child = ChildProcess::spawn({"/bin/sh", {"-c", script}, std::nullopt, std::nullopt, false});
  EXPECT_TRUE(child) << child.error().debug();
  return std::move(*child);
}

bool is_zombie(pid_t pid) {
  auto zombies = zombie_children();
  return std::find(zombies.begin(), zombies.end(), pid) != zombies.end();
}

TEST(ChildProcess, TheOwnerSeesTheEndOnceAndKeepsIt) {
  auto child = shell("exit 3");
  ASSERT_TRUE(eventually([&] {
    // The result has two layers: the outer one is false on an error, the inner one is empty while
    // the child still runs.
    auto status = child.try_wait();
    return status && *status;
  }));
  EXPECT_TRUE(child.reaped());
  // The system hands out an exit status only once, so the second call must answer from the stored
  // one.
  auto again = child.try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->text(), "exit status: 3");
  EXPECT_TRUE(zombie_children().empty());
}

TEST(ChildProcess, KillAndWaitEndsItOrReportsTheEndItAlreadyHad) {
  AsyncRuntime runtime;
  // With exec the shell becomes the sleep process, so the kill reaches it directly and no
  // grandchild is left running.
  auto running = shell("exec sleep 30");
  auto ended = testing::run(runtime, kill_and_wait(std::move(running), 2s));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->text(), "signal: 9 (SIGKILL)");

  // Ended but not yet looked at: counts as stopped, with its own status.
  auto finished = shell("exit 5");
  const pid_t pid = finished.pid();
  // Waits by looking for the zombie, because try_wait would collect the child and spoil the case
  // being tested.
  ASSERT_TRUE(eventually([&] { return is_zombie(pid); }));
  ended = testing::run(runtime, kill_and_wait(std::move(finished), 2s));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->text(), "exit status: 5");
  EXPECT_TRUE(zombie_children().empty());
}

TEST(ChildProcess, ALetGoChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = shell("exec sleep 30");
    // The pid is copied out because the child object is destroyed at the end of this block.
    pid = child.pid();
  }
  EXPECT_TRUE(testing::wait_until_gone(pid));
  EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

TEST(ChildProcess, AProgramThatCannotStartIsAnErrorAndLeavesNoZombie) {
  auto child = ChildProcess::spawn({"/nonexistent/engine", {}, std::nullopt, std::nullopt, false});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), AppError::internal("spawn mihomo: No such file or directory"));
  EXPECT_TRUE(zombie_children().empty());
}

}  // namespace
}  // namespace norvel::platform
