/*
 * Takes one account from login to a running engine and measures the delay of the nodes it offers.
 * The login reply supplies the credentials, the refresh writes the subscription to its cache file,
 * and the text read back from there feeds both the profile builder and the sidecar launch. The
 * coroutines run one at a time on a single AsyncRuntime, and the engine is stopped at the end.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "core/connection/node_selection.hpp"
#include "core/engine/sidecar.hpp"
#include "core/profile/runtime_profile.hpp"
#include "core/subscription/subscription.hpp"
#include "support/engine_standin.hpp"
#include "support/panel_standin.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The demo account's subscription from the panel stand-in goes through the
// real download, the profile builder and the engine stand-in; its nodes are
// reachable, except the two the panel points at closed ports on purpose.
TEST(PanelSubscription, DownloadsBuildsAndRunsWithReachableNodes) {
  testing::IsolatedHome home;
  testing::PanelStandin panel;
  auto login = nlohmann::json::parse(panel.login());
  const auto& data = login.at("data");
  AppState state;
  // A missing key makes at() throw, so a changed login reply fails here and not later as a
  // download error.
  state.set_credentials(
      {data.at("auth_data").get<std::string>(), data.at("subscribe_url").get<std::string>()});

  // The null argument is the reader for a stored subscribe URL; it is not needed while the URL is
  // in memory.
  ASSERT_TRUE(refresh_subscription(state, nullptr, {5s, std::vector<std::string>{}}));
  auto subscription = testing::read_text(*subscription_path());
  // This profile is only inspected. The sidecar below receives the raw subscription, not this
  // result.
  auto built = core::build_runtime_profile(subscription,
                                           {"127.0.0.1", std::string(64, 'a'), "info", 7890, 9090});
  ASSERT_TRUE(built) << built.error().debug();
  EXPECT_NE(built->find("PROXY"), std::string::npos);

  AsyncRuntime runtime;
  SidecarLaunch launch;
  launch.program = testing::engine_standin();
  launch.readiness_limit = testing::kStandinReadiness;
  launch.work_dir = home.data_dir() / "clash";
  launch.subscription = subscription;
  auto started = asio::co_spawn(runtime.executor(), start_sidecar(launch), asio::use_future).get();
  ASSERT_TRUE(started) << started.error().debug();
  MihomoApi api((*started)->ctl_port(), (*started)->secret());
  auto proxies = asio::co_spawn(runtime.executor(), api.proxies(), asio::use_future).get();
  ASSERT_TRUE(proxies) << proxies.error().debug();
  auto members = group_members(*proxies);
  // Four is the sum of the counts checked at the end: two refused nodes and at least two reachable
  // ones.
  ASSERT_GE(members.size(), 4u);

  std::size_t reachable = 0, refused = 0;
  for (const auto& node : members) {
    auto delay = asio::co_spawn(runtime.executor(), api.delay(node), asio::use_future).get();
    // Matches part of the name, so text around the place and number does not matter.
    bool closed_on_purpose =
        node.find("美国 01") != std::string::npos || node.find("台湾 01") != std::string::npos;
    if (closed_on_purpose) {
      EXPECT_FALSE(delay) << node;
      ++refused;
    } else {
      EXPECT_TRUE(delay) << node << ": " << delay.error().debug();
      ++reachable;
    }
  }
  // Guards the name match above: if the panel renamed these nodes, none would be expected to
  // refuse.
  EXPECT_EQ(refused, 2u);
  EXPECT_GE(reachable, 2u);
  asio::co_spawn(runtime.executor(), stop_sidecar(*started), asio::use_future).get();
}

}  // namespace
}  // namespace norvel
