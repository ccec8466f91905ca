#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <optional>

#include "lib/launch_args.hpp"
#include "lib/single_instance.hpp"
#include "support/temp_env.hpp"

namespace norvel::lib {
namespace {

// Serves the event loop until `done` holds; the hand-over arrives through it.
template <class Pred>
bool serve_until(Pred done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

TEST(SingleInstance, SecondLaunchHandsArgumentsAndFolderToTheFirst) {
  testing::TempDir dir;
  const auto socket = dir.path() / "instance.sock";
  SingleInstance first(socket);
  ASSERT_EQ(first.claim({{"/opt/norvel", "--show"}, "/home/a"}), SingleInstance::Role::Primary);
  ASSERT_FALSE(first.listen_error()) << *first.listen_error();
  std::optional<Handover> received;
  first.on_handover([&](Handover h) { received = std::move(h); });

  // Only the user may connect.
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);

  SingleInstance second(socket);
  const Handover mine{{"/opt/norvel", "--silent", "päth with space"}, "/tmp/work dir"};
  EXPECT_EQ(second.claim(mine), SingleInstance::Role::HandedOver);
  ASSERT_TRUE(serve_until([&] { return received.has_value(); }));
  EXPECT_EQ(received->args, mine.args);
  EXPECT_EQ(received->cwd, mine.cwd);
}

TEST(SingleInstance, SocketLeftByADeadRunIsReplaced) {
  testing::TempDir dir;
  const auto socket = dir.path() / "instance.sock";
  std::ofstream(socket) << "left over";
  SingleInstance first(socket);
  EXPECT_EQ(first.claim({{"/opt/norvel"}, "/"}), SingleInstance::Role::Primary);
  EXPECT_FALSE(first.listen_error());
  SingleInstance second(socket);
  EXPECT_EQ(second.claim({{"/opt/norvel"}, "/"}), SingleInstance::Role::HandedOver);
}

TEST(SingleInstance, SocketPathSeparatesUsersAndTestRuns) {
  const std::filesystem::path run("/run/user/1000");
  const auto plain = instance_socket_path(run, 1000, std::nullopt);
  EXPECT_EQ(plain.parent_path(), run);
  EXPECT_NE(plain, instance_socket_path(run, 1001, std::nullopt));
  EXPECT_NE(plain, instance_socket_path(run, 1000, std::string("/tmp/t1")));
  EXPECT_NE(instance_socket_path(run, 1000, std::string("/tmp/t1")),
            instance_socket_path(run, 1000, std::string("/tmp/t2")));
}

// Without a runtime folder the socket goes to a folder only this user may
// enter, never the shared temporary folder where another user could listen
// first and swallow every launch.
TEST(SingleInstance, WithoutARuntimeFolderTheSocketIsPrivate) {
  testing::TempDir cache;
  testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  testing::ScopedEnv own_cache("XDG_CACHE_HOME", cache.path().string());
  // A folder left open to others is closed again.
  std::filesystem::create_directories(cache.path() / "NorvelVPN");
  ::chmod((cache.path() / "NorvelVPN").c_str(), 0777);

  const auto path = instance_socket_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), cache.path() / "NorvelVPN" / "run");
  for (const auto& dir : {path->parent_path(), path->parent_path().parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  SingleInstance first(path);
  EXPECT_EQ(first.claim({{"/opt/norvel"}, "/"}), SingleInstance::Role::Primary);
  EXPECT_FALSE(first.listen_error());
}

// A run that is ending stops listening first: a launch from then on starts
// an instance of its own instead of handing over to the one going away.
TEST(SingleInstance, AfterCloseALaunchStartsAfresh) {
  testing::TempDir dir;
  const auto socket = dir.path() / "instance.sock";
  SingleInstance ending(socket);
  ASSERT_EQ(ending.claim({{"/opt/norvel"}, "/"}), SingleInstance::Role::Primary);
  ending.close();
  SingleInstance next(socket);
  EXPECT_EQ(next.claim({{"/opt/norvel"}, "/"}), SingleInstance::Role::Primary);
  EXPECT_FALSE(next.listen_error());
}

TEST(LaunchArgs, FlagsAreExactAndFollowTheProgramPath) {
  EXPECT_TRUE(scan_flags({"/opt/norvel", "--silent"}).silent);
  EXPECT_FALSE(scan_flags({"--silent"}).silent);  // the program path itself
  EXPECT_FALSE(scan_flags({"/opt/norvel", "--SILENT", "--silent=1", "-silent"}).silent);
  auto both = scan_flags({"/opt/norvel", "--show", "x", "--silent"});
  EXPECT_TRUE(both.silent);
  EXPECT_TRUE(both.show);
  EXPECT_FALSE(decode_handover("not json"));
  EXPECT_FALSE(decode_handover(R"({"args":["a",1],"cwd":"/"})"));
  EXPECT_FALSE(decode_handover(R"({"args":["a"]})"));
}

}  // namespace
}  // namespace norvel::lib
