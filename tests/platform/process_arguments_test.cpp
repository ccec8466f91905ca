/*
 * Checks how raw kernel argument buffers become argument lists, first with hand-built bytes and
 * then with the running test process. A damaged buffer must give no list at all instead of a
 * partial one.
 */
#include "platform/process_arguments.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace norvel::platform {
namespace {

// The count is copied in the machine's own size and byte order, with the remaining bytes directly
// after it.
std::string procargs2(int argc, std::string_view rest) {
  std::string raw(sizeof argc, '\0');
  std::memcpy(raw.data(), &argc, sizeof argc);
  raw.append(rest);
  return raw;
}

TEST(ProcessArguments, Procargs2Layout) {
  using namespace std::string_view_literals;
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string raw;
    std::optional<Args> expected;
  };
  // The sv suffix keeps embedded NULs. In the first case the count of 4 ends the list before
  // HOME=/x, which is environment.
  const std::vector<Case> cases = {
      {"executable, padding, arguments, environment",
       procargs2(4, "/usr/local/bin/node\0\0\0\0node\0/app/mihomo\0-d\0/data/clash\0HOME=/x\0"sv),
       Args{"node", "/app/mihomo", "-d", "/data/clash"}},
      {"an empty argument is kept", procargs2(2, "/bin/e\0e\0\0PATH=/bin\0"sv), Args{"e", ""}},
      {"no arguments", procargs2(0, "/bin/e\0"sv), Args{}},
      {"fewer arguments than counted", procargs2(3, "/bin/e\0\0e\0-d\0"sv), std::nullopt},
      {"an argument without its end", procargs2(1, "/bin/e\0e"sv), std::nullopt},
      {"no executable path end", procargs2(1, "/bin/e"sv), std::nullopt},
      {"shorter than the count", std::string("\1\0"sv), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_procargs2(c.raw), c.expected);
  }
}

TEST(ProcessArguments, ThisProcessAndOneThatIsGone) {
  auto mine = process_arguments(::getpid());
  ASSERT_TRUE(mine);
  ASSERT_FALSE(mine->empty());
  EXPECT_NE(mine->front().find("norvel_unit_tests"), std::string::npos);
  // The explicit length of 5 matters: without it the view would stop at the first NUL.
  EXPECT_EQ(split_nul_terminated(std::string_view("a\0\0b\0", 5)),
            (std::vector<std::string>{"a", "", "b"}));
  // Above the kernel's pid limit, so never a running process.
  EXPECT_FALSE(process_arguments(0x7ffffff0));
}

}  // namespace
}  // namespace norvel::platform
