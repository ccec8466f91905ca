#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commands/harness.hpp"
#include "core/connection/runtime.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/fake_system_proxy.hpp"
#include "support/http_server.hpp"

namespace norvel {
namespace {

using commands::CommandReply;
using namespace std::chrono_literals;

// A subscription whose own listener keys would move the proxy port and open
// it to the network if the engine ever loaded it as it stands.
std::string served_subscription() {
  return "mixed-port: 7890\nallow-lan: true\n" + testing::tiny_subscription();
}

bool accepts_connections(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  // The overload with an error code is used so that a refused connection is an answer and not an
  // exception. The socket closes on return.
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

// The command surface of a signed-in program with the connection engine over
// the engine stand-in, a subscription server and a recording system proxy.
class EngineCommands : public ::testing::Test {
 protected:
  EngineCommands()
      : server([this](const testing::HttpRequest&) {
          testing::HttpResponse response;
          // The text is read afresh for each request, on the server's side, so a test may replace
          // it between downloads as long as it takes the same mutex.
          std::lock_guard lock(mutex);
          response.body = subscription;
          return response;
        }) {
    h.state.set_credentials({"token", server.base_url() + "/api/v1/client/subscribe?token=t0ken"});
    VpnRuntimeOptions options;
    options.program = testing::engine_standin();
    options.connect_limit = 20s;
    options.subscription = {2s, std::vector<std::string>{}};
    // The commands that download on their own and the runtime must use the same fetch settings.
    h.router.services().subscription = options.subscription;
    h.router.services().runtime =
        std::make_shared<VpnRuntime>(h.async, h.state, h.app, proxy, options);
  }
  ~EngineCommands() override {
    // Stopping is a task that needs the workers of h.async, so it has to finish before they are
    // shut down.
    testing::run(h.async, h.router.services().runtime->stop());
    h.async.shutdown();
  }

  std::string diagnostics() const {
    return testing::read_text(h.home.log_dir() / "diagnostic.log");
  }
  // Empty while no engine runs, which the tests use as their check for a stopped engine.
  SidecarPtr engine() const { return h.router.services().runtime->current_engine(); }
  std::filesystem::path cache() const { return h.home.data_dir() / "clash/subscription.yaml"; }

  testing::CommandHarness h;
  // The mutex and the text are declared before the server because its handler uses both. They
  // exist before it can take a request, and since members are destroyed in reverse order, they
  // outlive it.
  std::mutex mutex;
  std::string subscription = served_subscription();
  testing::LoopbackHttpServer server;
  std::shared_ptr<testing::FakeSystemProxy> proxy = std::make_shared<testing::FakeSystemProxy>();
};

TEST_F(EngineCommands, ConnectReloadAndDisconnect) {
  // Addresses of a subscription that is about to be replaced.
  h.state.set_node_endpoints({{"JP", {"198.51.100.7", 443}}});
  auto started = h.call("connection_start");
  ASSERT_TRUE(started.ok()) << started.text();
  EXPECT_EQ(started.reply.value["state"], "Connected");
  auto node = started.reply.value["currentNode"].get<std::string>();
  // The node is taken from the reply, so log and reply must agree. The search stops at the delay
  // because its value is not fixed.
  EXPECT_NE(
      diagnostics().find("connection_start command completed state=Connected current_node=Some(\"" +
                         node + "\") current_delay_ms="),
      std::string::npos);
  // The connect replaced subscription.yaml; the table follows it.
  EXPECT_EQ(h.state.node_endpoints(),
            (std::map<std::string, NodeEndpoint>{{"香港 01", {"127.0.0.1", 9}},
                                                 {"JP", {"127.0.0.1", 9}}}));

  auto status = h.call("core_status");
  EXPECT_EQ(status.reply.value["running"], true);
  EXPECT_TRUE(status.reply.value["version"].is_string()) << status.text();

  auto listed = h.call("nodes_list");
  ASSERT_TRUE(listed.ok()) << listed.text();
  ASSERT_EQ(listed.reply.value.size(), 2u) << listed.text();
  EXPECT_EQ(listed.reply.value[0]["name"], "香港 01");
  EXPECT_EQ(listed.reply.value[1]["name"], "JP");
  EXPECT_EQ(listed.reply.value[1]["region"], "日本");

  // The group's order; nothing listens on the nodes' port.
  auto tested = h.call("nodes_test_all");
  EXPECT_EQ(tested.text(), R"([{"name":"香港 01","delayMs":null},{"name":"JP","delayMs":null}])");
  EXPECT_NE(diagnostics().find("nodes_test_all no_delay_result node=JP"), std::string::npos);

  auto selected = h.call("nodes_select", {{"name", "JP"}});
  EXPECT_TRUE(selected.ok()) << selected.text();
  EXPECT_EQ(h.state.snapshot().current_node, "JP");
  EXPECT_NE(diagnostics().find("nodes_select completed on running core node=JP"),
            std::string::npos);

  auto providers = h.call("providers_list", {{"kind", "proxies"}});
  ASSERT_TRUE(providers.ok()) << providers.text();
  EXPECT_TRUE(providers.reply.value["providers"].contains("default"));
  EXPECT_TRUE(h.call("provider_refresh", {{"kind", "proxies"}, {"name", "default"}}).ok());

  // Noted before the reload. The served file asks for port 7890 and for LAN access, and the
  // reloaded configuration must show this port and false instead.
  const auto mixed_port = engine()->mixed_port();
  auto reloaded = h.call("profile_reload");
  ASSERT_TRUE(reloaded.ok()) << reloaded.text();
  auto config = h.call("core_runtime_config");
  ASSERT_TRUE(config.ok()) << config.text();
  EXPECT_EQ(config.reply.value["mixed-port"], mixed_port);
  EXPECT_EQ(config.reply.value["allow-lan"], false);
  // The selector group is still there, still on the node the user picked.
  auto after = h.call("nodes_list");
  ASSERT_EQ(after.reply.value.size(), 2u) << after.text();
  // Asked of the engine itself: the program's own snapshot would still say JP even if the reload
  // had reset the group.
  auto proxies = testing::run(h.async, h.router.services().runtime->current_api()->proxies());
  ASSERT_TRUE(proxies);
  EXPECT_EQ(proxies->proxies.at("PROXY").now, "JP");
  // The system proxy still points at a port the engine listens on.
  auto pointed = proxy->current();
  // The value is wrapped twice, and both layers must be filled before the port is read.
  ASSERT_TRUE(pointed && *pointed);
  EXPECT_EQ((*pointed)->port, mixed_port);
  EXPECT_TRUE(accepts_connections((*pointed)->port));

  // With the engine running but the file gone, a reload fails: it works from the cached file and
  // does not download a new one.
  std::filesystem::remove(cache());
  EXPECT_EQ(h.call("profile_reload").text(),
            R"({"kind":"Internal","message":"subscription.yaml not present"})");

  EXPECT_TRUE(h.call("logs_start").ok());
  EXPECT_TRUE(h.call("logs_stop").ok());

  auto stopped = h.call("connection_stop");
  ASSERT_TRUE(stopped.ok()) << stopped.text();
  EXPECT_EQ(stopped.reply.value["state"], "Disconnected");
  EXPECT_NE(diagnostics().find("connection_stop command completed state=Disconnected"),
            std::string::npos);
  EXPECT_EQ(h.call("core_status").text(), R"({"running":false,"version":null})");
  // The cached file was removed above, yet the answer names the stopped engine, so that check
  // comes before the one for the file.
  EXPECT_EQ(h.call("profile_reload").text(),
            R"({"kind":"CoreNotRunning","message":"mihomo not running"})");
}

// Commands run as tasks on several worker threads; the connection follows
// the order the calls were made in, not the order the tasks happened to
// reach the runtime. Start and stop sent in the same tick end in the state
// of the later one, each way round, every time.
TEST_F(EngineCommands, StartAndStopSentTogetherEndInTheLaterOnesState) {
  auto send = [this](const std::string& name) {
    // A promise cannot be copied, and the reply comes after send() has returned, so the callback
    // shares ownership of it.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    h.router.invoke(name, nlohmann::json::object(), "main",
                    [promise](CommandReply reply) { promise->set_value(std::move(reply)); });
    return answer;
  };
  // Only round 0 begins with no engine. Each later round begins connected, left so by the second
  // half of the one before, so the first start also meets a running engine.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      auto start = send("connection_start");
      auto stop = send("connection_stop");
      // The wait is bounded so that a command that never answers fails the test instead of hanging
      // it.
      ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
      ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);
      // Only the stop has to succeed. The start may have been overtaken by it, so its result is
      // left open.
      EXPECT_EQ(stop.get().kind, CommandReply::Kind::Ok);
      EXPECT_EQ(h.state.snapshot().state, ConnectionState::Disconnected) << "start, then stop";
      EXPECT_FALSE(engine());
    }
    {
      // The engine is already stopped here, so the stop finds nothing to do, must not fail for it,
      // and must not undo the start sent after it.
      auto stop = send("connection_stop");
      auto start = send("connection_start");
      ASSERT_EQ(stop.wait_for(60s), std::future_status::ready);
      ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
      auto started = start.get();
      EXPECT_EQ(started.kind, CommandReply::Kind::Ok) << started.value.dump();
      EXPECT_EQ(h.state.snapshot().state, ConnectionState::Connected) << "stop, then start";
      EXPECT_TRUE(engine());
    }
  }
}

TEST_F(EngineCommands, StartWhileSignedOutIsRefusedAndRecorded) {
  // Takes back the credentials the fixture supplied.
  h.state.set_credentials({});
  auto refused = h.call("connection_start");
  EXPECT_EQ(refused.text(), R"({"kind":"Permission","message":"not logged in"})");
  // Both lines are expected: the request is recorded before it is judged, and the refusal
  // afterwards with its kind and message.
  auto lines = diagnostics();
  EXPECT_NE(lines.find("connection_start command received"), std::string::npos);
  EXPECT_NE(lines.find("connection_start command failed error=Permission(\"not logged in\")"),
            std::string::npos)
      << lines;
}

TEST_F(EngineCommands, SelectWithTheEngineStoppedConnectsFirst) {
  auto selected = h.call("nodes_select", {{"name", "JP"}});
  ASSERT_TRUE(selected.ok()) << selected.text();
  EXPECT_EQ(selected.text(), "null");
  // Checked without waiting: the command may answer only when the engine is up and the node is
  // chosen.
  EXPECT_TRUE(engine());
  EXPECT_EQ(h.state.snapshot().state, ConnectionState::Connected);
  EXPECT_EQ(h.state.snapshot().current_node, "JP");
  // The wording differs from a selection on a running engine, so the log shows which of the two
  // paths was taken.
  EXPECT_NE(diagnostics().find("nodes_select completed after core start node=JP"),
            std::string::npos);
}

TEST_F(EngineCommands, ListAndRefreshFollowTheDownloadedFile) {
  // No cache yet: the list downloads the subscription first.
  auto listed = h.call("nodes_list");
  ASSERT_TRUE(listed.ok()) << listed.text();
  EXPECT_EQ(listed.reply.value.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(cache()));

  {
    // The server's handler reads this text while answering, so the swap takes its mutex. The lock
    // ends with the block, before the refresh makes the server need it.
    std::lock_guard lock(mutex);
    subscription =
        "proxies:\n  - {name: SG 1, type: ss, server: 127.0.0.2, port: 8388, "
        "cipher: aes-128-gcm, password: x}\n";
  }
  auto refreshed = h.call("subscription_refresh");
  ASSERT_TRUE(refreshed.ok()) << refreshed.text();
  // The whole table is compared, so the nodes of the first download must be gone and not merely
  // joined by the new one.
  EXPECT_EQ(h.state.node_endpoints(),
            (std::map<std::string, NodeEndpoint>{{"SG 1", {"127.0.0.2", 8388}}}));
}

}  // namespace
}  // namespace norvel
