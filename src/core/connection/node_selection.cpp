/*
 * Picks the node an engine uses after it starts, and supplies the member list, summary and delay
 * test that go with it. startup_node_selection calls choose, which works down a list of ever
 * weaker choices and verifies a node with the engine whenever it switches to one. Delay tests run
 * as child tasks that share a Measurement, while the last-node file is reached through blocking
 * steps on the pool. Trouble with that file is logged and does not stop a choice; if choose itself
 * fails, the engine's own current node is reported instead.
 */
#include "core/connection/node_selection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "async/task.hpp"
#include "boot_log/log.hpp"
#include "core/connection/blocking_step.hpp"
#include "persistence/config_file.hpp"

namespace norvel {

namespace asio = boost::asio;

namespace {

const Logger kLog{"core::node_selection"};

bool is_plain_node(const ProxyEntry& entry) {
  return !entry.now && entry.all.empty();
}

// The last-node file, read and written on the blocking pool.
struct LastNodeFile {
  asio::thread_pool* pool;
  std::chrono::milliseconds limit;

  // An unreadable file gives the same answer as no saved node, so the choice moves on to the delay
  // tests.
  asio::awaitable<std::optional<std::string>> load() const {
    std::function<Result<std::optional<std::string>>()> read = load_last_node;
    auto saved = co_await blocking_step(*pool, "load_last_node", std::move(read), limit);
    if (saved) co_return *saved;
    kLog.warn("load last node failed", {{"e", saved.error().debug()}});
    diag_line("load last node failed error=" + saved.error().debug());
    co_return std::nullopt;
  }

  asio::awaitable<void> remember(std::string node) const {
    std::function<Status()> write = [node] { return save_last_node(node); };
    auto saved = co_await blocking_step(*pool, "save_last_node", std::move(write), limit);
    if (!saved) {
      kLog.warn("save last node failed", {{"e", saved.error().debug()}, {"node", node}});
      diag_line("save last node failed node=" + node + " error=" + saved.error().debug());
    }
  }
};

struct Choice {
  std::optional<std::string> node;
  std::optional<std::uint32_t> delay;
};

// The count stands beside the result rather than in it, so it can be filled in before a node is
// settled.
struct Chosen {
  Result<Choice> choice;
  std::size_t member_count = 0;
};

// What the delay tests of one choice share; owned jointly, so a test never
// reaches into a choice that has gone.
struct Measurement {
  // The channel holds n signals and each of the n tests sends one, so try_send does not find it
  // full and no test has to wait for the receiver.
  Measurement(const asio::any_io_executor& executor, std::size_t n)
      : limiter(std::make_shared<AsyncSemaphore>(executor, kDelayTestsAtOnce)),
        done(executor, n),
        results(n) {}
  std::shared_ptr<AsyncSemaphore> limiter;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::vector<std::optional<std::uint32_t>> results;  // slot i written by test i only
};

asio::awaitable<void> measure_one(std::shared_ptr<Measurement> shared, MihomoApi api,
                                  std::string node, std::size_t index) {
  // Reported however the test ends, so the choice never waits for ever.
  struct Report {
    // Refers to the coroutine's shared parameter, which outlives this local, so the destructor can
    // still reach the channel when the frame is destroyed by an abort.
    Measurement& shared;
    ~Report() { shared.done.try_send(boost::system::error_code{}); }
  } report{*shared};
  auto measured = co_await delay_test(std::move(api), std::move(node), shared->limiter);
  // A delay of 0 counts as no measurement; stored, it would beat every real one.
  if (measured && measured->delay != 0) shared->results[index] = measured->delay;
}

// Delay tests of the first members, all in flight together under the
// limiter; results come back in member order. The tests are this
// coroutine's children: when it is aborted, so are they.
asio::awaitable<std::vector<std::optional<std::uint32_t>>> measure(MihomoApi api,
                                                                   std::vector<std::string> nodes) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Measurement>(executor, nodes.size());
  std::vector<TaskHandle> tests;
  tests.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    tests.push_back(spawn_task(executor, measure_one(shared, api, nodes[i], i)));
  }
  // Counts signals and does not care whose they are: tests finish in whatever order, and after n
  // signals each slot has its final value.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    co_await shared->done.async_receive(asio::use_awaitable);
  }
  co_return shared->results;
}

// Order of preference: the saved node, the fastest of the first few, the current member, the first
// member. A step that cannot be carried out falls through to the next. An error comes out only
// when the proxies cannot be loaded or the last resort cannot be selected.
asio::awaitable<Chosen> choose(MihomoApi api, LastNodeFile last_node) {
  const std::string group_name(kSelectorGroup);
  auto proxies = co_await api.proxies();
  if (!proxies) co_return Chosen{fail(proxies.error())};
  auto members = group_members(*proxies);
  Chosen chosen{Choice{}, members.size()};
  auto group = proxies->proxies.find(group_name);
  std::optional<std::string> now =
      group == proxies->proxies.end() ? std::nullopt : group->second.now;
  // With no plain node to choose from nothing is switched; what the engine reports as current,
  // possibly nothing, is the answer and counts as success.
  if (members.empty()) {
    chosen.choice = Choice{now, now ? last_delay(*proxies, *now) : std::nullopt};
    co_return chosen;
  }
  auto is_member = [&](const std::string& name) {
    return std::find(members.begin(), members.end(), name) != members.end();
  };

  // Membership is checked first because the saved name may come from an earlier subscription that
  // had other nodes.
  if (auto saved = co_await last_node.load(); saved && is_member(*saved)) {
    auto selected = co_await api.select_verified(group_name, *saved);
    if (selected) {
      co_await last_node.remember(*saved);
      chosen.choice = Choice{*saved, *selected};
      co_return chosen;
    }
    kLog.warn("saved node selection failed", {{"node", *saved}, {"e", selected.error().debug()}});
    diag_line("startup saved node selection failed node=" + *saved +
              " error=" + selected.error().debug());
  }

  // Takes the first members in group order: 12 members give 5 candidates, 3 members give 3.
  std::vector<std::string> candidates(
      members.begin(),
      members.begin() + static_cast<std::ptrdiff_t>(std::min(members.size(), kFastestCandidates)));
  auto delays = co_await measure(api, candidates);
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // Slots without a result are passed over. Delays of 80, none, 60 and 60 make index 2 the best,
    // and with no result at all best stays empty.
    if (delays[i] && (!best || *delays[i] < *delays[*best]))
      best = i;  // ties stay with the earlier
  }
  if (best) {
    const auto& node = candidates[*best];
    auto selected = co_await api.select_verified(group_name, node);
    if (selected) {
      co_await last_node.remember(node);
      // The delay that came with the verified selection is preferred; the test's own figure fills
      // in when there is none.
      chosen.choice = Choice{node, *selected ? *selected : delays[*best]};
      co_return chosen;
    }
    kLog.warn("fastest node selection failed", {{"node", node}, {"e", selected.error().debug()}});
    diag_line("startup fastest node selection failed node=" + node +
              " error=" + selected.error().debug());
  }

  // Uses the current node from the list loaded at the top. The engine is on it already, so nothing
  // is selected, only remembered.
  if (now && is_member(*now)) {
    co_await last_node.remember(*now);
    chosen.choice = Choice{*now, last_delay(*proxies, *now)};
    co_return chosen;
  }
  auto selected = co_await api.select_verified(group_name, members.front());
  if (!selected) {
    chosen.choice = fail(selected.error());
    co_return chosen;
  }
  co_await last_node.remember(members.front());
  chosen.choice = Choice{members.front(), *selected};
  co_return chosen;
}

}  // namespace

// Looks each name up in the whole proxy map. A name without an entry is dropped, and so is a
// nested group: for "a", "auto", "b", where "auto" has members of its own, the result is "a", "b".
// An unknown group gives an empty list.
std::vector<std::string> group_members(const ProxiesResponse& proxies, std::string_view group) {
  std::vector<std::string> members;
  auto entry = proxies.proxies.find(std::string(group));
  if (entry == proxies.proxies.end()) return members;
  for (const auto& name : entry->second.all) {
    auto member = proxies.proxies.find(name);
    if (member != proxies.proxies.end() && is_plain_node(member->second)) members.push_back(name);
  }
  return members;
}

NodeSummary node_summary(const ProxiesResponse& proxies) {
  NodeSummary summary;
  auto group = proxies.proxies.find(std::string(kSelectorGroup));
  if (group == proxies.proxies.end()) return summary;
  summary.now = group->second.now;
  if (summary.now) summary.delay = last_delay(proxies, *summary.now);
  summary.member_count = group_members(proxies).size();
  return summary;
}

asio::awaitable<Result<DelayResponse>> delay_test(MihomoApi api, std::string node,
                                                  std::shared_ptr<AsyncSemaphore> limiter,
                                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Held in a local until the coroutine ends, so the permit covers the whole request. The timer is
  // made after it, so time spent queueing does not count against the limit.
  auto permit = co_await limiter->acquire();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome =
      co_await (api.delay(node) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 means the engine answered first, be it with a delay or an error of its own; the
  // operator cancels the side that lost. The timer's as_tuple turns that cancellation into a value
  // instead of an exception.
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return fail(AppError::network("delay " + node + ": timed out after " +
                                   std::to_string(limit.count()) + "ms"));
}

asio::awaitable<StartupChoice> startup_node_selection(MihomoApi api, asio::thread_pool& pool,
                                                      std::chrono::milliseconds file_limit) {
  const LastNodeFile last_node{&pool, file_limit};
  auto chosen = co_await choose(api, last_node);
  const auto member_count = chosen.member_count;
  if (chosen.choice) {
    const auto& choice = *chosen.choice;
    kLog.info("mihomo startup node selected", {{"current_node", debug_optional(choice.node)},
                                               {"current_delay_ms", debug_optional(choice.delay)},
                                               {"proxy_count", member_count}});
    diag_line("mihomo startup node selected current_node=" + debug_optional(choice.node) +
              " current_delay_ms=" + debug_optional(choice.delay) +
              " proxy_count=" + std::to_string(member_count));
    co_return StartupChoice{choice.node, choice.delay, member_count};
  }
  kLog.warn("failed to select startup node", {{"e", chosen.choice.error().debug()}});
  diag_line("failed to select startup node error=" + chosen.choice.error().debug());
  // Loaded afresh, since the failure may have been the very first load or may have come after
  // selections that changed the group.
  auto proxies = co_await api.proxies();
  if (!proxies) {
    kLog.warn("failed to load mihomo proxies after start", {{"e", proxies.error().debug()}});
    diag_line("failed to load mihomo proxies after start error=" + proxies.error().debug());
    co_return StartupChoice{};
  }
  auto summary = node_summary(*proxies);
  diag_line("startup node fallback current_node=" + debug_optional(summary.now) +
            " current_delay_ms=" + debug_optional(summary.delay) +
            " proxy_count=" + std::to_string(summary.member_count));
  co_return StartupChoice{summary.now, summary.delay, summary.member_count};
}

}  // namespace norvel
