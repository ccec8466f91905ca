/*
 * Lists the nodes, measures their delays and selects one, working from the running engine or from
 * the cached subscription file. The list and test_all commands ask the engine first and fall back
 * to the file's nodes when it has no usable listing. Probes need endpoints, which live in a table
 * in the shared state; file_nodes rebuilds that table on each successful read, and the delay
 * commands look there again afterwards. The select command takes one turn in the engine's line and
 * keeps it through the choice, a start if the core is down, and the second try.
 */
#include "commands/nodes.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task.hpp"
#include "boot_log/log.hpp"
#include "commands/node_region.hpp"
#include "commands/subscription.hpp"
#include "core/connection/node_selection.hpp"
#include "core/profile/selector_group.hpp"
#include "core/subscription/subscription_nodes.hpp"

namespace norvel::commands::nodes {

namespace asio = boost::asio;

namespace {

const Logger kLog{"commands::nodes"};

// A missing delay, flag or region is written as null and not left out, so the page finds the same
// five keys in each node.
Json node_json(const std::string& name, const std::string& kind,
               std::optional<std::uint32_t> delay) {
  auto [flag, region] = node_flag_and_region(name);
  Json node;
  node["name"] = name;
  node["kind"] = kind;
  node["delayMs"] = delay ? Json(*delay) : Json(nullptr);
  node["flag"] = flag ? Json(*flag) : Json(nullptr);
  node["region"] = region ? Json(*region) : Json(nullptr);
  return node;
}

Json delay_json(std::optional<std::uint32_t> delay) {
  return delay ? Json(*delay) : Json(nullptr);
}

// The nodes of the cached file, downloading it first when there is none;
// the endpoint table is rebuilt from what was read.
asio::awaitable<Result<std::vector<SubscriptionNode>>> file_nodes(CommandServices& services) {
  // The job may run on after its time limit, when this coroutine has gone on without it. It
  // therefore owns its copies of the keychain value and the fetch options; `state` is held by
  // reference and must outlive the job.
  auto read = [&state = services.state, keychain = subscription::keychain_url(services),
               options = services.subscription]() -> Result<std::vector<SubscriptionNode>> {
    auto path = subscription_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    // With an error code given, exists returns false when the check itself fails, so a file that
    // cannot be examined is downloaded like a missing one.
    if (!std::filesystem::exists(*path, ec)) {
      auto downloaded = refresh_subscription(state, keychain, options);
      if (!downloaded) return fail(downloaded.error().error);
    }
    auto nodes = read_subscription_nodes(*path);
    if (!nodes) return fail(nodes.error());
    // Stored before the nodes are returned, so a caller can look a name up in the state as soon as
    // this succeeds.
    state.set_node_endpoints(endpoints_of(*nodes));
    return nodes;
  };
  auto task =
      run_blocking(services, "node list", std::move(read), limits::kSubscriptionRefreshCommand);
  co_return co_await std::move(task);
}

// The running engine's listing and the members of its selector group that
// the listing has an entry for, in the group's order.
struct EngineNodes {
  ProxiesResponse listing;
  std::vector<std::string> members;
};

// No engine, no API, a failed listing, no selector group and no listed member all give nothing
// instead of an error, because the callers can still work from the cached file.
asio::awaitable<std::optional<EngineNodes>> engine_nodes(CommandServices& services) {
  if (!services.runtime) co_return std::nullopt;
  auto api = services.runtime->current_api();
  if (!api) co_return std::nullopt;
  auto listing = co_await api->proxies();
  if (!listing) co_return std::nullopt;
  auto group = listing->proxies.find(std::string(kSelectorGroup));
  if (group == listing->proxies.end()) co_return std::nullopt;
  EngineNodes nodes;
  for (const auto& member : group->second.all) {
    // Members without an entry are dropped because list reads each entry with at(), which would
    // throw on a missing one.
    if (listing->proxies.count(member)) nodes.members.push_back(member);
  }
  if (nodes.members.empty()) co_return std::nullopt;
  // Moved only now: `group` points into the listing and is needed by the loop above.
  nodes.listing = std::move(*listing);
  co_return nodes;
}

// The endpoint table, read from the cached file first when it is empty.
asio::awaitable<Result<std::map<std::string, NodeEndpoint>>> filled_endpoints(
    CommandServices& services) {
  auto endpoints = services.state.node_endpoints();
  // A table that has entries is used as it stands, without a look at the file.
  if (!endpoints.empty()) co_return endpoints;
  auto read = co_await file_nodes(services);
  if (!read) co_return fail(read.error());
  // file_nodes put the endpoints into the state, so they are fetched from there. The table can
  // still be empty; without an engine, test_all then answers with an empty array.
  co_return services.state.node_endpoints();
}

// One node to measure in a batch. A node named by the engine's group
// reports a missing result in the diagnostic log.
struct Candidate {
  std::string name;
  // Empty when the engine names a node that the endpoint table lacks; such a node is not probed
  // and gets a null delay.
  std::optional<NodeEndpoint> endpoint;
  bool from_group = false;
};

// What the probes of one batch share; owned jointly, so a probe never
// reaches into a batch that has gone.
struct Batch {
  Batch(const asio::any_io_executor& executor, std::size_t n)
      : limiter(executor, kDelayTestsAtOnce), done(executor, n), results(n) {}
  AsyncSemaphore limiter;
  // Has room for one report from each of the n probes: try_send gives up on a full channel, and
  // with less room a report could be lost and probe_all would keep waiting.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  // Needs no lock: the slots are separate, and probe_all reads them only after the last report.
  std::vector<std::optional<std::uint32_t>> results;  // slot i written by probe i only
};

asio::awaitable<void> probe_one(std::shared_ptr<Batch> batch, DelayProbe probe, Candidate candidate,
                                std::size_t index) {
  // Reported however the probe ends, so the batch never waits for ever.
  struct Report {
    // `report` is declared before the permit and so destroyed after it, once the result has been
    // written. If the probe throws, the report still goes out and the slot stays empty, which
    // reads as no delay.
    Batch& batch;
    ~Report() { batch.done.try_send(boost::system::error_code{}); }
  } report{*batch};
  // Held until the coroutine ends, so the limit covers the whole measurement and not just its
  // start.
  auto permit = co_await batch->limiter.acquire();
  std::optional<std::uint32_t> delay;
  if (candidate.endpoint) {
    auto measure = probe(*candidate.endpoint, limits::kNodeTcpProbe);
    delay = co_await std::move(measure);
  }
  if (!delay && candidate.from_group) {
    diag_line("nodes_test_all no_delay_result node=" + candidate.name);
  }
  batch->results[index] = delay;
}

// Probes every candidate, at most five at once; results in candidate order.
asio::awaitable<std::vector<std::optional<std::uint32_t>>> probe_all(
    std::vector<Candidate> candidates, DelayProbe probe) {
  auto executor = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(executor, candidates.size());
  std::vector<TaskHandle> probes;
  probes.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    probes.push_back(spawn_task(executor, probe_one(batch, probe, std::move(candidates[i]), i)));
  }
  // Counts reports without asking whose they are: probes may finish in any order, and the index
  // given to each one keeps the results lined up with the candidates. With no candidates nothing
  // is awaited and the result is empty.
  for (std::size_t i = 0; i < probes.size(); ++i) {
    co_await batch->done.async_receive(asio::use_awaitable);
  }
  co_return batch->results;
}

Status require_name(const std::string& name) {
  if (name.empty()) return fail(AppError::internal("empty node name"));
  return {};
}

}  // namespace

asio::awaitable<Result<Json>> list(CommandEnv env, Args) {
  auto& services = env.services();
  Json out = Json::array();
  if (auto engine = co_await engine_nodes(services)) {
    for (const auto& name : engine->members) {
      const auto& entry = engine->listing.proxies.at(name);
      // The delay is the last one in the engine's listing; listing the nodes measures nothing.
      out.push_back(node_json(name, entry.type, last_delay(engine->listing, name)));
    }
    co_return out;
  }
  auto nodes = co_await file_nodes(services);
  if (!nodes) co_return fail(nodes.error());
  // The file's nodes are listed without a delay, so delayMs is null for each of them.
  for (const auto& node : *nodes) out.push_back(node_json(node.name, node.kind, std::nullopt));
  co_return out;
}

asio::awaitable<Result<Json>> test_delay(CommandEnv env, Args args) {
  auto& services = env.services();
  const std::string name = args.text("name");
  if (auto named = require_name(name); !named) co_return fail(named.error());
  auto endpoint = services.state.node_endpoint(name);
  // A name the table does not know gets one fresh read of the file and a second lookup, as the
  // table may be empty or behind the file.
  if (!endpoint) {
    auto read = co_await file_nodes(services);
    if (!read) co_return fail(read.error());
    endpoint = services.state.node_endpoint(name);
  }
  // Still unknown after that: the answer is null, the same as for a probe without a result, and
  // not an error.
  if (!endpoint) {
    diag_line("tcp_probe skipped missing_endpoint node=" + name);
    co_return Json(nullptr);
  }
  auto measure = services.delay_probe(*endpoint, limits::kNodeTcpProbe);
  auto delay = co_await std::move(measure);
  co_return delay_json(delay);
}

asio::awaitable<Result<Json>> test_all(CommandEnv env, Args) {
  auto& services = env.services();
  std::vector<Candidate> candidates;
  auto engine = co_await engine_nodes(services);
  // The endpoints are needed even when the engine supplied the names, since its members carry no
  // address here. A failed file read therefore ends the command in both cases, but the file is
  // read only if the table was empty.
  auto endpoints = co_await filled_endpoints(services);
  if (!endpoints) co_return fail(endpoints.error());
  if (engine) {
    for (auto& name : engine->members) {
      auto found = endpoints->find(name);
      std::optional<NodeEndpoint> endpoint;
      if (found != endpoints->end()) endpoint = found->second;
      // Names keep the engine's group order; they can be moved out because the listing is not used
      // again.
      candidates.push_back({std::move(name), std::move(endpoint), true});
    }
  } else {
    // Without an engine the whole table is tested, in the map's order, by name.
    for (auto& [name, endpoint] : *endpoints) candidates.push_back({name, endpoint, false});
  }
  // Copied out first because the candidates are moved into probe_all; names[i] and delays[i] then
  // belong to the same node.
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const auto& candidate : candidates) names.push_back(candidate.name);
  auto measuring = probe_all(std::move(candidates), services.delay_probe);
  auto delays = co_await std::move(measuring);
  Json out = Json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    Json result;
    result["name"] = names[i];
    result["delayMs"] = delay_json(delays[i]);
    out.push_back(std::move(result));
  }
  co_return out;
}

asio::awaitable<Result<Json>> select(CommandEnv env, Args args) {
  auto& services = env.services();
  const std::string name = args.text("name");
  if (auto named = require_name(name); !named) co_return fail(named.error());
  kLog.info("nodes_select command received", {{"node", name}});
  diag_line("nodes_select command received node=" + name);
  auto runtime = services.runtime;
  if (!runtime) co_return fail(AppError::internal("no connection engine"));

  // The choice and the start it may need run in one turn: in order with
  // the other connection requests, with nothing in between.
  auto turn = co_await runtime->wait_turn(env.take_ticket(*runtime));
  // Tried first on the core that may already be running, so that choosing another node there needs
  // no restart.
  auto selected = co_await runtime->select_node(name, turn);
  if (selected) {
    kLog.info("nodes_select completed on running core", {{"node", name}});
    diag_line("nodes_select completed on running core node=" + name);
    co_return null_result();
  }
  // Only a core that is not running leads on to a start. Any other error goes back to the page,
  // and the connection is not started.
  if (selected.error().kind() != AppError::Kind::CoreNotRunning) {
    kLog.warn("nodes_select failed on running core",
              {{"node", name}, {"e", selected.error().debug()}});
    diag_line("nodes_select failed on running core node=" + name +
              " error=" + selected.error().debug());
    co_return fail(selected.error());
  }

  kLog.info("nodes_select found core not running; starting VPN before selecting", {{"node", name}});
  diag_line("nodes_select core_not_running; starting vpn node=" + name);
  // Uses the turn already held. A new ticket would stand behind this turn, which is not given up
  // until the command ends, and would let other requests come between the start and the choice.
  auto started = co_await runtime->start(turn);
  if (!started) {
    diag_line("nodes_select start_vpn failed node=" + name + " error=" + started.error().debug());
    co_return fail(started.error());
  }
  // The first try had no core to act on, so the choice is made again now that one is up. If this
  // fails, the error is returned and the connection just started is not stopped here.
  auto again = co_await runtime->select_node(name, turn);
  if (!again) {
    kLog.warn("nodes_select failed after core start",
              {{"node", name}, {"e", again.error().debug()}});
    diag_line("nodes_select failed after core start node=" + name +
              " error=" + again.error().debug());
    co_return fail(again.error());
  }
  kLog.info("nodes_select completed after core start", {{"node", name}});
  diag_line("nodes_select completed after core start node=" + name);
  co_return null_result();
}

}  // namespace norvel::commands::nodes
