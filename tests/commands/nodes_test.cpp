/*
 * Tests how proxy nodes are read from the subscription YAML, labelled with a flag and region, and
 * then listed, probed or selected through the command router. The first two tests call the name
 * reader and the YAML reader directly; the NodeCommands tests go through a CommandHarness that has
 * no engine runtime. For those, the fixture writes a twelve-node file into the isolated home and
 * puts a CountingProbe in the router's services. Data then runs from the file to the endpoint
 * table, to the probe and into the JSON reply.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/harness.hpp"
#include "commands/node_region.hpp"
#include "core/subscription/subscription_nodes.hpp"

namespace norvel {
namespace {

using commands::CommandReply;
using testing::CommandHarness;
using namespace std::chrono_literals;

// Turns capital letters into regional indicator symbols, encoding each by hand as four UTF-8
// bytes. For 'J' the offset is 9, the code point 0x1F1EF and the bytes F0 9F 87 AF; two such
// symbols display as one flag. The input may hold only A to Z, since the offset is counted from
// 'A'.
std::string flag(std::string_view code) {
  std::string out;
  for (char c : code) {
    const char32_t point = 0x1F1E6 + static_cast<char32_t>(c - 'A');
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

// A code is two capitals, after optional spaces and opening brackets, with no third letter behind
// them: "HK1" and "US-West" match, "USA 1" and "hk 01" do not. Flag and region are separate
// answers, so ZZ gets a flag built from its letters but no region. UK and GB share a region, yet
// each keeps its own letters in the flag.
TEST(NodeFlagAndRegion, ReadsTheCodeAtTheStartOfTheName) {
  struct Case {
    std::string name;
    std::optional<std::string> flag;
    std::optional<std::string> region;
  };
  const std::vector<Case> cases = {
      {flag("JP") + " Tokyo", flag("JP"), "日本"},
      {"[HK] 01", flag("HK"), "香港"},
      {"【SG】新加坡 02", flag("SG"), "新加坡"},
      {"  US-West", flag("US"), "美国"},
      {"\u3000(【[KR 1", flag("KR"), "韩国"},
      {"USA 1", std::nullopt, std::nullopt},
      {"hk 01", std::nullopt, std::nullopt},
      {"ZZ 9", flag("ZZ"), std::nullopt},
      {flag("ZZ") + "x", flag("ZZ"), std::nullopt},
      {"UK London", flag("UK"), "英国"},
      {"GB London", flag("GB"), "英国"},
      {"VN", flag("VN"), "越南"},
      {"HK1", flag("HK"), "香港"},
      {"H", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"香港 01", std::nullopt, std::nullopt},
      // One regional indicator alone is no flag, nor a code.
      {flag("J") + "P", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = commands::nodes::node_flag_and_region(c.name);
    EXPECT_EQ(found.flag, c.flag);
    EXPECT_EQ(found.region, c.region);
  }
  // Looked up by itself a code may be lower case, unlike one inside a node name.
  EXPECT_EQ(commands::nodes::region_name("jp"), "日本");
  EXPECT_EQ(commands::nodes::region_name("JPN"), std::nullopt);
}

// The list and the endpoint table follow different rules. The list keeps file order, repeated
// names and nodes that cannot be probed. The table drops b, which has no port, and d, whose 70000
// is above the limit of 65535; it reads c's quoted port as 8443, and for the repeated name a it
// holds the last entry.
TEST(SubscriptionNodes, KeepsFileOrderAndOnlyUsableEndpoints) {
  auto nodes = parse_subscription_nodes(
      "proxies:\n"
      "  - {name: a, type: ss, server: a.example, port: 443}\n"
      "  - {name: b, type: vmess, server: b.example}\n"
      "  - {name: c, type: trojan, server: c.example, port: \"8443\"}\n"
      "  - {name: d, type: ss, server: d.example, port: 70000}\n"
      "  - {name: a, type: ss, server: a2.example, port: 1}\n");
  ASSERT_TRUE(nodes) << nodes.error().debug();
  std::vector<std::string> names;
  for (const auto& node : *nodes) names.push_back(node.name + "/" + node.kind);
  EXPECT_EQ(names, (std::vector<std::string>{"a/ss", "b/vmess", "c/trojan", "d/ss", "a/ss"}));
  EXPECT_EQ(endpoints_of(*nodes), (std::map<std::string, NodeEndpoint>{
                                      {"a", {"a2.example", 1}}, {"c", {"c.example", 8443}}}));

  auto broken = parse_subscription_nodes("proxies: [\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("yaml parse: ")) << broken.error().debug();
}

// A probe that answers after a pause and tells how many ran at once.
struct CountingProbe {
  std::atomic<int> running{0};
  // The highest value running has reached; only the loop in probe() raises it.
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<std::string> hosts;

  // The returned probe keeps a pointer to this object, which must therefore outlive the last
  // probe. It answers with the endpoint's port as the delay, so a test can tell from the number
  // which node was measured.
  DelayProbe probe() {
    return
        [this](NodeEndpoint endpoint,
               std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<std::uint32_t>> {
          const int now = ++running;
          int seen = most.load();
          // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
          // once this count is stored or the stored one is at least as high: with now 3 and a
          // stored 4, nothing is written.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          {
            // The inner block frees the mutex before the co_await below. Held across it, the mutex
            // could block other probes and be unlocked on a different thread.
            std::lock_guard lock(mutex);
            hosts.push_back(endpoint.host);
          }
          // The pause keeps a probe open long enough for others to start, which lets running climb
          // above one.
          boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 15ms);
          co_await pause.async_wait(boost::asio::use_awaitable);
          --running;
          if (endpoint.host == "down.example") co_return std::nullopt;
          co_return endpoint.port;
        };
  }
};

// Node i is named "HK i" and uses port 1000 + i, so node 7 becomes n7.example with port 1007. Node
// 3 gets the host that the probe treats as down, so a list needs at least four nodes to include
// it.
std::string subscription_of(int nodes) {
  std::string text = "proxies:\n";
  for (int i = 0; i < nodes; ++i) {
    const std::string host = i == 3 ? "down.example" : "n" + std::to_string(i) + ".example";
    text += "  - {name: \"HK " + std::to_string(i) + "\", type: ss, server: " + host +
            ", port: " + std::to_string(1000 + i) + "}\n";
  }
  return text;
}

class NodeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    h.router.services().delay_probe = probe.probe();
    testing::write_text(cache(), subscription_of(12));
  }
  std::filesystem::path cache() const { return h.home.data_dir() / "clash/subscription.yaml"; }
  // A log that was never written reads as empty text, so a test can look for an absent line
  // without the file.
  std::string diagnostics() const {
    auto file = h.home.log_dir() / "diagnostic.log";
    return std::filesystem::exists(file) ? testing::read_text(file) : std::string();
  }

  CommandHarness h;
  CountingProbe probe;
};

TEST_F(NodeCommands, ListWithoutAnEngineComesFromTheCachedFile) {
  // This endpoint is not in the file. It has to be gone afterwards, which shows that listing
  // replaces the table instead of adding to it.
  h.state.set_node_endpoints({{"old", {"old.example", 1}}});
  auto listed = h.call("nodes_list");
  ASSERT_TRUE(listed.ok()) << listed.text();
  ASSERT_EQ(listed.reply.value.size(), 12u);
  // Comparing text also fixes the key order; delayMs is null because listing measures nothing.
  EXPECT_EQ(listed.reply.value[0].dump(), R"({"name":"HK 0","kind":"ss","delayMs":null,"flag":")" +
                                              flag("HK") + R"(","region":"香港"})");
  // The table follows the file it was read from.
  auto endpoints = h.state.node_endpoints();
  EXPECT_EQ(endpoints.size(), 12u);
  EXPECT_FALSE(endpoints.count("old"));
  EXPECT_EQ(endpoints["HK 5"], (NodeEndpoint{"n5.example", 1005}));
}

TEST_F(NodeCommands, ListFailuresOfTheCachedFile) {
  testing::write_text(cache(), "proxies: [\n");
  auto broken = h.call("nodes_list");
  EXPECT_EQ(broken.reply.kind, CommandReply::Kind::Error);
  EXPECT_TRUE(broken.reply.value["message"].get<std::string>().starts_with("yaml parse: "))
      << broken.text();

  // No file and nothing to download it with: the download's error.
  std::filesystem::remove(cache());
  auto missing = h.call("nodes_list");
  EXPECT_EQ(missing.reply.kind, CommandReply::Kind::Error) << missing.text();
}

TEST_F(NodeCommands, TestAllProbesEveryNodeFiveAtATimeAndKeepsItsOrder) {
  auto tested = h.call("nodes_test_all");
  ASSERT_TRUE(tested.ok()) << tested.text();
  ASSERT_EQ(tested.reply.value.size(), 12u);
  // Both bounds are needed: at most five shows the limit, and more than one shows that probes
  // overlap instead of running in turn.
  EXPECT_LE(probe.most.load(), 5);
  EXPECT_GT(probe.most.load(), 1);
  EXPECT_EQ(probe.hosts.size(), 12u);
  for (const auto& result : tested.reply.value) {
    const auto name = result["name"].get<std::string>();
    const auto delay = result["delayMs"];
    if (name == "HK 3") {
      EXPECT_TRUE(delay.is_null());
    } else {
      // The text from the fourth character on is the node's number, so "HK 10" must report 1010.
      EXPECT_EQ(delay, 1000 + std::stoi(name.substr(3))) << name;
    }
  }
  // Nodes from the table report no diagnostic line of their own.
  EXPECT_EQ(diagnostics().find("no_delay_result"), std::string::npos);
}

TEST_F(NodeCommands, TestOneReadsTheFileForAnUnknownNameAndSkipsAMissingOne) {
  auto measured = h.call("nodes_test_delay", {{"name", "HK 7"}});
  ASSERT_TRUE(measured.ok()) << measured.text();
  EXPECT_EQ(measured.text(), "1007");

  auto missing = h.call("nodes_test_delay", {{"name", "JP 1"}});
  // A name found nowhere is a successful null, not an error; the reason goes to the diagnostic
  // log.
  ASSERT_TRUE(missing.ok()) << missing.text();
  EXPECT_EQ(missing.text(), "null");
  EXPECT_NE(diagnostics().find("tcp_probe skipped missing_endpoint node=JP 1"), std::string::npos);

  auto down = h.call("nodes_test_delay", {{"name", "HK 3"}});
  EXPECT_EQ(down.text(), "null");
}

TEST_F(NodeCommands, EmptyNamesAndAbsentEngineTravelAsTheEnvelope) {
  // nodes_select has no engine here either, so this message shows that the name is checked first.
  for (const char* command : {"nodes_test_delay", "nodes_select"}) {
    SCOPED_TRACE(command);
    auto answer = h.call(command, {{"name", ""}});
    EXPECT_EQ(answer.reply.kind, CommandReply::Kind::Error);
    EXPECT_EQ(answer.text(), R"({"kind":"Internal","message":"empty node name"})");
  }
  // A null level counts as absent: it passes the argument checks and gets as far as the engine
  // check.
  const std::vector<std::pair<std::string, nlohmann::json>> need_engine = {
      {"logs_start", nlohmann::json::object()},
      {"logs_start", {{"level", nullptr}}},
      {"profile_reload", nlohmann::json::object()},
      {"core_runtime_config", nlohmann::json::object()},
      {"providers_list", {{"kind", "rules"}}},
      {"provider_refresh", {{"kind", "proxies"}, {"name", "a b"}}},
  };
  for (const auto& [command, args] : need_engine) {
    SCOPED_TRACE(command + " " + args.dump());
    auto answer = h.call(command, args);
    EXPECT_EQ(answer.reply.kind, CommandReply::Kind::Error);
    EXPECT_EQ(answer.text(), R"({"kind":"CoreNotRunning","message":"mihomo not running"})");
  }
  // There is still no engine, yet the answer names the bad argument, so these checks come before
  // the engine check.
  const std::vector<std::tuple<std::string, nlohmann::json, std::string>> refused = {
      {"logs_start", {{"level", "verbose"}}, "invalid log level: verbose"},
      {"providers_list", {{"kind", "proxy"}}, "invalid providers kind: proxy"},
      {"provider_refresh", {{"kind", "rule"}, {"name", "x"}}, "invalid providers kind: rule"},
      {"provider_refresh", {{"kind", "rules"}, {"name", ""}}, "provider name empty"},
  };
  for (const auto& [command, args, message] : refused) {
    SCOPED_TRACE(command + " " + args.dump());
    auto answer = h.call(command, args);
    EXPECT_EQ(answer.reply.value, (commands::Json{{"kind", "Internal"}, {"message", message}}));
  }
  EXPECT_EQ(h.call("logs_stop").text(), "null");
  EXPECT_EQ(h.call("core_status").text(), R"({"running":false,"version":null})");
}

// A missing key never reaches the command: the router answers with plain text. An empty name, by
// contrast, gets through and comes back as an error object.
TEST_F(NodeCommands, SelectWithoutANameIsRefusedBeforeAnyLine) {
  auto answer = h.call("nodes_select", nlohmann::json::object());
  EXPECT_EQ(answer.reply.kind, CommandReply::Kind::Refused);
  EXPECT_EQ(answer.reply.value,
            "invalid args `name` for command `nodes_select`: command nodes_select missing "
            "required key name");
  EXPECT_EQ(diagnostics().find("nodes_select"), std::string::npos);
}

}  // namespace
}  // namespace norvel
