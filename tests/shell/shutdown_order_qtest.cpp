#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "shell/main_thread.hpp"
#include "shell/web_environment.hpp"

namespace norvel::shell {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked copy of this process (which has one thread, the
// forking one) and returns its exit status.
template <class Body>
int in_child(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool flags_hold_disable_gpu_once() {
  const std::string_view flags =
      std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
  const auto first = flags.find("--disable-gpu");
  return first != std::string_view::npos && flags.find("--disable-gpu", first + 1) == flags.npos;
}

// Pool threads call getenv from the moment they exist, so the web engine's
// flags are written only while the process still has one thread.
TEST(StartupOrder, WebEngineFlagsAreWrittenOnlyWhileTheProcessHasOneThread) {
  EXPECT_EQ(in_child([] {
              unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
              if (!prepare_web_engine_environment()) return 1;
              if (!prepare_web_engine_environment()) return 2;
              return flags_hold_disable_gpu_once() ? 0 : 3;
            }),
            0);
  EXPECT_EQ(in_child([] {
              unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
              std::atomic<bool> done = false;
              std::thread reader([&done] {
                while (!done.load()) std::this_thread::sleep_for(1ms);
              });
              const bool written = prepare_web_engine_environment();
              done = true;
              reader.join();
              if (written) return 1;
              return std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") == nullptr ? 0 : 2;
            }),
            0);
}

// At exit the main thread is closed before the workers are joined and the
// tray and windows destroyed: a worker waiting on the main thread goes on,
// and nothing a worker posted runs against objects already gone.
TEST(ShutdownOrder, AClosedMainThreadReleasesWaitersAndRunsNothingPostedAfter) {
  MainThread main;
  std::atomic<int> ran = 0;
  std::atomic<bool> waiter_returned = false;
  std::optional<bool> waited;
  std::thread worker([&] {
    waited = main.call([&ran] { ++ran; }, std::chrono::hours(1));
    waiter_returned = true;
  });
  // The worker's call is queued on the main thread, which is not running events.
  std::this_thread::sleep_for(100ms);
  main.close();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!waiter_returned.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(waiter_returned.load()) << "a worker stayed blocked on the closed main thread";
  worker.join();
  EXPECT_FALSE(waited.has_value());

  std::thread late([&] { main.post([&ran] { ++ran; }); });
  late.join();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(ran.load(), 0) << "work ran on the main thread after it was closed";
}

}  // namespace
}  // namespace norvel::shell
