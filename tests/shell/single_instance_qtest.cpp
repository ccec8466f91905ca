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
