/*
 * Runs MacosSystemProxy against fake networksetup and scutil tools and checks the exact arguments
 * and scripts they receive. A set lists the network services, sends three commands to each enabled
 * one, and falls back to a scutil script when no service got both web and secure web proxies. A
 * clear switches the services off, writes a second script, and then normally reads the state back
 * with `scutil --proxy` to decide the outcome. Each test arranges the fake's answers before the
 * call it checks, since the proxy reacts to what the tools print as well as to their exit codes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "boot_log/log.hpp"
#include "platform/fake_macos_tools.hpp"
#include "platform/macos/proxy.hpp"
#include "platform/proxy_record.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using platform::macos::MacosSystemProxy;
using testing::Answer;
using testing::FakeMacosTools;
using testing::listing;
using testing::not_admin;
using testing::unknown_service;
using Args = std::vector<std::vector<std::string>>;

// Written out by hand: these bytes are what the dynamic store gets.
const std::string kEnableScript7890 =
    "d.init\n"
    "d.add HTTPEnable # 1\n"
    "d.add HTTPProxy 127.0.0.1\n"
    "d.add HTTPPort # 7890\n"
    "d.add HTTPSEnable # 1\n"
    "d.add HTTPSProxy 127.0.0.1\n"
    "d.add HTTPSPort # 7890\n"
    "d.add SOCKSEnable # 1\n"
    "d.add SOCKSProxy 127.0.0.1\n"
    "d.add SOCKSPort # 7890\n"
    "d.add ProxyAutoConfigEnable # 0\n"
    "d.add ProxyAutoDiscoveryEnable # 0\n"
    "d.add ExceptionsList * *.local 169.254/16 localhost 127.0.0.1 ::1\n"
    "d.add FTPPassive # 1\n"
    "set State:/Network/Global/Proxies\n"
    "quit\n";

// No host or port keys appear: d.init starts an empty dictionary and set stores it as the whole
// value, so the old endpoint disappears with it. The loopback names added for our own proxy leave
// the exceptions as well.
const std::string kClearScript =
    "d.init\n"
    "d.add HTTPEnable # 0\n"
    "d.add HTTPSEnable # 0\n"
    "d.add SOCKSEnable # 0\n"
    "d.add ProxyAutoConfigEnable # 0\n"
    "d.add ProxyAutoDiscoveryEnable # 0\n"
    "d.add ExceptionsList * *.local 169.254/16\n"
    "d.add FTPPassive # 1\n"
    "set State:/Network/Global/Proxies\n"
    "quit\n";

// Builds the commands expected after the listing: web, secure web, then SOCKS for one service
// before the next, in listing order. Two services give six commands.
Args set_commands(const std::vector<std::string>& services, const std::string& port = "7890") {
  Args args;
  for (const auto& s : services) {
    args.push_back({"-setwebproxy", s, "127.0.0.1", port});
    args.push_back({"-setsecurewebproxy", s, "127.0.0.1", port});
    args.push_back({"-setsocksfirewallproxy", s, "127.0.0.1", port});
  }
  return args;
}

// Lines are trimmed before they are judged, so "  *Ethernet" still counts as disabled and a
// trailing carriage return is not part of the name. The first case leaves three services, hence
// one listing plus nine commands. With no usable service, the listing is the only networksetup
// call and scutil takes over.
TEST(MacosProxySet, ServiceListingDecidesWhichServicesAreSet) {
  struct Case {
    const char* name;
    Answer listing;
    std::vector<std::string> services;  // empty: straight to scutil
  };
  const std::vector<Case> cases = {
      {"disabled skipped, blanks trimmed, spaces and slashes kept",
       listing(
           {"Wi-Fi", "  USB 10/100/1000 LAN  ", "*Bluetooth PAN", "   ", "Thunderbolt Bridge\r"}),
       {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"}},
      {"only the legend", listing({}), {}},
      {"only disabled services", listing({"*Wi-Fi", "  *Ethernet"}), {}},
      {"no output at all", Answer{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacosTools fake;
    fake.listing_answer(c.listing);
    MacosSystemProxy proxy(fake.tools());
    ASSERT_TRUE(proxy.set("127.0.0.1", 7890));

    Args expected = {{"-listallnetworkservices"}};
    for (auto& command : set_commands(c.services)) expected.push_back(command);
    EXPECT_EQ(fake.networksetup_args(), expected);
    // The two routes exclude each other here: a service that accepted its commands means the
    // dynamic store is not touched.
    if (c.services.empty()) {
      EXPECT_EQ(fake.scutil_scripts(), std::vector<std::string>{kEnableScript7890});
    } else {
      EXPECT_TRUE(fake.scutil_scripts().empty());
    }
  }
}

// A service counts as enabled once its web and secure web commands both succeed, and one such
// service is enough. A SOCKS failure alone does not bring in the fallback. With secure web refused
// on Wi-Fi and Ethernet, none of the two counts, so scutil runs.
TEST(MacosProxySet, FallbackAndOutcomeTable) {
  struct Case {
    const char* name;
    std::function<void(FakeMacosTools&)> arrange;
    bool scutil_runs;
    std::optional<AppError> error;  // nothing: success
    // Each tool run's limit; short only where a tool hangs, so that a slow
    // machine never ends a working run.
    std::chrono::milliseconds limit = std::chrono::seconds(3);
  };
  // A refusal can arrive with exit status 0, so the printed text has to be examined too. Trusting
  // the status alone would report a proxy that was never set.
  const Answer denied_exit0{"** Error: Command requires admin privileges.\n", "", 0};
  const std::vector<Case> cases = {
      {"web works but secure web fails on every service",
       [](FakeMacosTools& f) {
         f.listing_answer(listing({"Wi-Fi", "Ethernet"}));
         f.on("-setsecurewebproxy", "*", not_admin());
       },
       true, std::nullopt},
      {"only SOCKS fails: enabled, no fallback",
       [](FakeMacosTools& f) {
         f.listing_answer(listing({"Wi-Fi"}));
         f.on("-setsocksfirewallproxy", "*", not_admin());
       },
       false, std::nullopt},
      {"one service enough even when the other fails completely",
       [](FakeMacosTools& f) {
         f.listing_answer(listing({"Gone", "Wi-Fi"}));
         f.on("-setwebproxy", "Gone", unknown_service("Gone"));
         f.on("-setsecurewebproxy", "Gone", unknown_service("Gone"));
         f.on("-setsocksfirewallproxy", "Gone", unknown_service("Gone"));
       },
       false, std::nullopt},
      {"error text with exit 0 is still a failure",
       [&](FakeMacosTools& f) { f.on("-setwebproxy", "*", denied_exit0); }, true, std::nullopt},
      {"listing fails: scutil",
       [](FakeMacosTools& f) {
         f.listing_answer({"", "boom\n", 1});
       },
       true, std::nullopt},
      {"listing hangs: scutil after the limit",
       [](FakeMacosTools& f) {
         f.listing_answer({"", "", 0, true});
       },
       true, std::nullopt, std::chrono::seconds(2)},
      {"scutil refuses the write although it exits 0",
       [](FakeMacosTools& f) {
         f.on("-setwebproxy", "*", not_admin());
         f.scutil_refuses_writes();
       },
       true, AppError::internal("scutil: Permission denied")},
      {"scutil exits non-zero: its standard error",
       [](FakeMacosTools& f) {
         f.on("-setwebproxy", "*", not_admin());
         f.scutil_answer({"ignored\n", "  usage: scutil  \n", 64});
       },
       true, AppError::internal("scutil: usage: scutil")},
      {"scutil exits non-zero, silent on standard error: its standard output",
       [](FakeMacosTools& f) {
         f.on("-setwebproxy", "*", not_admin());
         f.scutil_answer({"  said this\n", "", 1});
       },
       true, AppError::internal("scutil: said this")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacosTools fake;
    c.arrange(fake);
    MacosSystemProxy proxy(fake.tools(c.limit));
    auto result = proxy.set("127.0.0.1", 7890);
    // Errors are compared whole, which pins the trimming and the choice of stream: "  usage:
    // scutil  " on standard error becomes "scutil: usage: scutil", and the "ignored" on standard
    // output is dropped. Standard output is used only when standard error is silent.
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error) << result.error().debug();
    } else {
      EXPECT_TRUE(result) << result.error().debug();
    }
    // The fallback is tried at most once, and the script is checked even in the cases where scutil
    // then fails, because it was still sent.
    EXPECT_EQ(fake.scutil_scripts().size(), c.scutil_runs ? 1u : 0u);
    if (c.scutil_runs) {
      EXPECT_EQ(fake.scutil_scripts().front(), kEnableScript7890);
    }
  }
}

TEST(MacosProxySet, ToolsThatCannotStart) {
  testing::TempDir empty;
  FakeMacosTools fake;
  // Keeps networksetup from succeeding, so that the second half really reaches the missing scutil
  // instead of returning early with success.
  fake.on("-setwebproxy", "*", not_admin());
  auto tools = fake.tools();

  // No networksetup: the listing fails, scutil still sets the proxy.
  auto without_networksetup = tools;
  // Each variant is a copy with one path pointed into an empty folder, so the other tool still
  // works.
  without_networksetup.networksetup = empty.path() / "networksetup";
  EXPECT_TRUE(MacosSystemProxy(without_networksetup).set("127.0.0.1", 7890));

  // No scutil either way: its start error comes back.
  auto without_scutil = tools;
  without_scutil.scutil = empty.path() / "scutil";
  auto result = MacosSystemProxy(without_scutil).set("127.0.0.1", 7890);
  ASSERT_FALSE(result);
  // A tool that cannot be started gives an io error, while one that ran and failed gives an
  // internal error.
  EXPECT_EQ(result.error(), AppError::io("scutil: No such file or directory"));
}

// The ports cover both ends of the usable range, 1 and 65535, so a sign, padding or a narrower
// integer type would show.
TEST(MacosProxySet, PortIsPlainDecimalAndHostIsChecked) {
  for (std::uint16_t port : {std::uint16_t{1}, std::uint16_t{80}, std::uint16_t{65535}}) {
    FakeMacosTools fake;
    // Refusing secure web forces the fallback, so a single set carries the port through both
    // tools.
    fake.on("-setsecurewebproxy", "*", not_admin());
    MacosSystemProxy proxy(fake.tools());
    ASSERT_TRUE(proxy.set("127.0.0.1", port));
    const auto text = std::to_string(port);
    // Index 0 is the service listing, so the first set command is at index 1.
    EXPECT_EQ(fake.networksetup_args()[1],
              (std::vector<std::string>{"-setwebproxy", "Wi-Fi", "127.0.0.1", text}));
    EXPECT_NE(fake.scutil_scripts().at(0).find("d.add HTTPPort # " + text + "\n"),
              std::string::npos);
  }

  // A line break in the host would smuggle commands into the scutil script.
  FakeMacosTools fake;
  MacosSystemProxy proxy(fake.tools());
  for (const char* host : {"", "127.0.0.1\nset Setup:/", "a b", "x#1"}) {
    EXPECT_FALSE(proxy.set(host, 7890)) << host;
  }
  // The host is refused before a tool is started, so not even the service listing ran.
  EXPECT_TRUE(fake.calls().empty());
}

// Runs `body` in a child process with the log pipeline installed, and
// returns the app.log it wrote.
std::string log_of_process(const testing::IsolatedHome& home, const std::function<void()>& body) {
  // The child keeps the logging setup out of the test process. The parent sees only the exit
  // status and the log file, so a gtest expectation that fails inside `body` would not fail the
  // test; check the returned text instead.
  pid_t pid = ::fork();
  if (pid == 0) {
    {
      // The inner block destroys the session before _exit, which runs no destructors or exit
      // handlers, so whatever the log pipeline still holds has to be written by then.
      auto session = install_logging();
      body();
      flush_logs();
    }
    ::_exit(0);
  }
  // Waiting first means the log is read only after its writer has ended.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return testing::read_text(home.log_dir() / "app.log");
}

// Nine commands run for three services and seven fail: three for A, three for B and the web proxy
// for C. The summary names six and puts "..." for the rest. C's secure web command succeeds, but
// without its web proxy C does not count, so the fallback still runs.
TEST(MacosProxySet, FallbackLogShowsTheFirstSixFailures) {
  testing::IsolatedHome home;
  // Fixes the log level and turns colour off, so the text compared below does not depend on the
  // developer's environment.
  testing::ScopedEnv filter("NORVEL_LOG", "info");
  testing::ScopedEnv colour("NO_COLOR", "1");
  FakeMacosTools fake;
  fake.listing_answer(listing({"A", "B", "C"}));
  for (const char* command : {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"}) {
    fake.on(command, "A", not_admin());
    fake.on(command, "B", not_admin());
  }
  fake.on("-setwebproxy", "C", unknown_service("C"));  // the 7th failure
  auto tools = fake.tools();

  auto log = log_of_process(home, [&] { (void)MacosSystemProxy(tools).set("127.0.0.1", 7890); });

  std::string expected;
  for (const char* service : {"A", "B"}) {
    for (auto [command, label] : {std::pair{"-setwebproxy", "web proxy"},
                                  std::pair{"-setsecurewebproxy", "secure web proxy"},
                                  std::pair{"-setsocksfirewallproxy", "socks proxy"}}) {
      if (!expected.empty()) expected += " | ";
      // The failures sit inside a quoted log field, so a quote within them is written to the file
      // as a backslash and a quote. The literal needs three backslashes before the quote to give
      // that.
      expected += std::string(service) + ": " + label + ": internal: networksetup [\\\"" + command +
                  "\\\", \\\"" + service +
                  "\\\", \\\"127.0.0.1\\\", \\\"7890\\\"]: ** Error: Command requires admin "
                  "privileges.";
    }
  }
  expected += " | ...";
  const std::string line =
      "norvel_desktop_shell_lib::platform::macos::proxy: networksetup did not enable web/secure "
      "proxy for any service; using scutil fallback failures=\"" +
      expected + "\"\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The seventh failure is cut from the summary but still has a line of its own. The line break in
  // the tool's output appears there as a backslash and an n.
  EXPECT_NE(log.find("norvel_desktop_shell_lib::platform::macos::proxy: networksetup failed "
                     "args=\"[\\\"-setwebproxy\\\", \\\"C\\\", \\\"127.0.0.1\\\", \\\"7890\\\"]\" "
                     "detail=\"C is not a recognized network service.\\n** Error: The parameters "
                     "were not valid.\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("system proxy enabled via scutil dynamic store host=127.0.0.1 port=7890"),
            std::string::npos)
      << log;
}

// `scutil --proxy` while the proxy still points at 127.0.0.1:7890.
const std::string kProxyOnDump =
    "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 7890\n  HTTPProxy : 127.0.0.1\n}\n";

// The state read back decides, not the steps: refused commands are fine if the proxy turns out to
// be off, and clean exits are a failure if it is still on. The exception is a failed listing
// followed by a failed scutil write, where that error is returned at once and nothing is read
// back.
TEST(MacosProxyClear, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<void(FakeMacosTools&)> arrange;
    Args networksetup;
    std::optional<AppError> error;  // the message starts with this one's
    // Whether `scutil --proxy` is expected to be the last call made.
    bool read_back = true;
  };
  const Args listing_only = {{"-listallnetworkservices"}};
  // One listing plus three commands for each of two services, seven in all. A refusal partway does
  // not cut the list short, and the disabled "*Off" entry gets no commands.
  const Args both_services = {{"-listallnetworkservices"},
                              {"-setwebproxystate", "Wi-Fi", "off"},
                              {"-setsecurewebproxystate", "Wi-Fi", "off"},
                              {"-setsocksfirewallproxystate", "Wi-Fi", "off"},
                              {"-setwebproxystate", "USB 10/100/1000 LAN", "off"},
                              {"-setsecurewebproxystate", "USB 10/100/1000 LAN", "off"},
                              {"-setsocksfirewallproxystate", "USB 10/100/1000 LAN", "off"}};
  // Makes each step fail but says nothing about the final state, so a case using it must also
  // choose the `--proxy` answer.
  const auto refuse_everything = [](FakeMacosTools& f) {
    f.listing_answer(listing({"Wi-Fi", "USB 10/100/1000 LAN"}));
    for (const char* command :
         {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
      f.on(command, "*", not_admin());
    }
    f.scutil_refuses_writes();
  };
  const std::vector<Case> cases = {
      {"every service off, then the dynamic store",
       [](FakeMacosTools& f) {
         f.listing_answer(listing({"Wi-Fi", "*Off", "USB 10/100/1000 LAN"}));
       },
       both_services, std::nullopt},
      {"steps fail yet the proxy is off: done",
       [](FakeMacosTools& f) {
         f.listing_answer(listing({"Wi-Fi", "USB 10/100/1000 LAN"}));
         f.on("-setwebproxystate", "*", not_admin());
         f.on("-setsecurewebproxystate", "Wi-Fi", unknown_service("Wi-Fi"));
         f.scutil_refuses_writes();
       },
       both_services, std::nullopt},
      {"every step refused and the proxy still on: a failure",
       [&](FakeMacosTools& f) {
         refuse_everything(f);
         f.scutil_proxy_answer({kProxyOnDump, "", 0});
       },
       both_services,
       AppError::internal("system proxy still points at 127.0.0.1:7890 after clear: Wi-Fi: "
                          "-setwebproxystate: internal: networksetup")},
      {"the proxy cannot be read back: not known to be off",
       [&](FakeMacosTools& f) {
         refuse_everything(f);
         f.scutil_proxy_answer({"", "no store\n", 1});
       },
       both_services, AppError::internal("scutil --proxy: no store")},
      {"listing fails: scutil alone decides, and works",
       [](FakeMacosTools& f) {
         f.listing_answer({"", "boom", 1});
       },
       listing_only, std::nullopt},
      {"listing fails, scutil exits 0 but the proxy is still on",
       [](FakeMacosTools& f) {
         f.listing_answer({"", "boom", 1});
         f.scutil_proxy_answer({kProxyOnDump, "", 0});
       },
       listing_only, AppError::internal("system proxy still points at 127.0.0.1:7890 after clear")},
      {"listing fails and scutil is refused",
       [](FakeMacosTools& f) {
         f.listing_answer({"", "boom", 1});
         f.scutil_refuses_writes();
       },
       listing_only, AppError::internal("scutil: Permission denied"), false},
      {"listing fails and scutil exits non-zero",
       [](FakeMacosTools& f) {
         f.listing_answer({"", "boom", 1});
         f.scutil_answer({"", "no store\n", 1});
       },
       listing_only, AppError::internal("scutil: no store"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacosTools fake;
    c.arrange(fake);
    MacosSystemProxy proxy(fake.tools());
    auto result = proxy.clear();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), c.error->kind());
      // A prefix is enough because the full message goes on to list the failed steps, one after
      // another.
      EXPECT_TRUE(result.error().message().starts_with(c.error->message()))
          << result.error().debug();
    } else {
      EXPECT_TRUE(result) << result.error().debug();
    }
    EXPECT_EQ(fake.networksetup_args(), c.networksetup);
    // Unlike a set, a clear writes the dynamic store in each case, even after networksetup has
    // switched off every service, and does so exactly once.
    EXPECT_EQ(fake.scutil_scripts(), std::vector<std::string>{kClearScript});
    EXPECT_EQ(fake.calls().back().args == std::vector<std::string>{"--proxy"}, c.read_back);
  }
}

// The record may go only after a clear that worked. If a failed clear removed it, the next start
// would not know that a leftover proxy is ours to repair.
TEST(MacosProxyClear, AClearThatDidNotTakeKeepsTheCrashRecord) {
  testing::TempDir data;
  FakeMacosTools fake;
  auto proxy =
      platform::RecordingSystemProxy(std::make_unique<MacosSystemProxy>(fake.tools()), data.path());
  // Looks at the disk on each call, so the same check serves before and after each clear.
  const auto record_kept = [&] {
    return std::filesystem::exists(platform::proxy_record_path(data.path()));
  };
  ASSERT_TRUE(proxy.set("127.0.0.1", 7890));
  ASSERT_TRUE(record_kept());

  fake.on("-setwebproxystate", "*", not_admin());
  fake.on("-setsecurewebproxystate", "*", not_admin());
  fake.on("-setsocksfirewallproxystate", "*", not_admin());
  fake.scutil_refuses_writes();
  fake.scutil_proxy_answer({kProxyOnDump, "", 0});
  (void)fake.tools();
  EXPECT_FALSE(proxy.clear());
  EXPECT_TRUE(record_kept());

  // Allowed again: the next clear takes and the record goes.
  FakeMacosTools allowed;
  // A new wrapper on the same folder stands for a later run. It never called set itself, so it has
  // to find the record by its path.
  auto again = platform::RecordingSystemProxy(std::make_unique<MacosSystemProxy>(allowed.tools()),
                                              data.path());
  ASSERT_TRUE(again.clear());
  EXPECT_FALSE(record_kept());
}

TEST(MacosProxyCurrent, ReadsTopLevelHttpProxyOfTheDump) {
  struct Case {
    const char* name;
    std::string dump;
    std::optional<platform::ProxyEndpoint> expected;
  };
  const std::vector<Case> cases = {
      {"enabled",
       "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
       "  FTPPassive : 1\n  HTTPEnable : 1\n  HTTPPort : 7890\n  HTTPProxy : 127.0.0.1\n}\n",
       platform::ProxyEndpoint{"127.0.0.1", 7890}},
      {"only a scoped entry is enabled",
       "<dictionary> {\n  HTTPEnable : 0\n  __SCOPED__ : <dictionary> {\n    en0 : <dictionary> {\n"
       "      HTTPEnable : 1\n      HTTPPort : 8080\n      HTTPProxy : 10.0.0.1\n    }\n  }\n}\n",
       std::nullopt},
      {"scoped block before the top-level keys",
       "<dictionary> {\n  __SCOPED__ : <dictionary> {\n    en0 : <dictionary> {\n"
       "      HTTPPort : 1\n    }\n  }\n  HTTPEnable : 1\n  HTTPPort : 7890\n"
       "  HTTPProxy : 127.0.0.1\n}\n",
       platform::ProxyEndpoint{"127.0.0.1", 7890}},
      {"nothing configured", "No proxy configuration available\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMacosTools fake;
    fake.scutil_proxy_answer({c.dump, "", 0});
    MacosSystemProxy proxy(fake.tools());
    auto now = proxy.current();
    // "No proxy configuration available" is a successful read with an empty answer, not an error.
    ASSERT_TRUE(now) << now.error().debug();
    EXPECT_EQ(*now, c.expected);
    EXPECT_EQ(fake.calls().back().args, std::vector<std::string>{"--proxy"});
  }
}

}  // namespace
}  // namespace norvel
