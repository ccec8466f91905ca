#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/url_opener.hpp"
#include "support/async_run.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using testing::read_text;

TEST(ToolUrlOpener, HandsTheWholeUrlToTheProgramWithoutWaitingForIt) {
  testing::TempDir dir;
  const auto program = dir.path() / "browser";
  const auto log = dir.path() / "argv.log";
  const auto release = dir.path() / "release";
  const auto done = dir.path() / "done";
  // The stand-in browser stays until the test lets it go: the opener must
  // return long before.
  testing::write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() +
                                   "'\nwhile [ ! -e '" + release.string() +
                                   "' ]; do sleep 0.05; done\n: > '" + done.string() + "'\n");
  ::chmod(program.c_str(), 0755);

  platform::ToolUrlOpener opener(program);
  const std::string url = "https://example.com/a b?x=1&y='2'#frag";
  auto opened = opener.open(url);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(testing::eventually([&] { return read_text(log) == url + "\n"; })) << read_text(log);
  testing::write_text(release, "");
  // Gone before its folder is: nothing of the test outlives it.
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(done); }));
}

TEST(ToolUrlOpener, AProgramThatCannotStartIsAnError) {
  testing::TempDir dir;
  platform::ToolUrlOpener opener(dir.path() / "missing");
  auto opened = opener.open("https://example.com");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), (dir.path() / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace norvel
