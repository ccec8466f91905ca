/*
 * Chooses the node the selector group uses once the engine has started. `startup_node_selection`
 * drives `choose`, which reads the proxies once and then tries the saved node, the fastest
 * measured candidate, the current node and the first member, in that order. A stage whose
 * selection fails is logged and falls through to the next, so an error surfaces only from reading
 * the proxies or from the last stage. A node that gets chosen from the members is also saved,
 * which makes it the first one tried at the next start.
 */
#include "core/node_selection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "boot_log/log.hpp"
#include "persistence/config_file.hpp"

namespace norvel {

namespace asio = boost::asio;

namespace {

const Logger kLog{"core::runtime"};

// Either mark is enough to exclude an entry: one with a member list but no `now` is not plain, nor
// is one with `now` and an empty list.
bool is_plain_node(const ProxyEntry& entry) {
  return !entry.now && entry.all.empty();
}

// A failed read is logged and then looks the same as no saved node, so `choose` simply moves on to
// measuring.
std::optional<std::string> saved_last_node() {
  auto saved = load_last_node();
  if (saved) return *saved;
  kLog.warn("load last node failed", {{"e", saved.error().debug()}});
  diag_line("load last node failed error=" + saved.error().debug());
  return std::nullopt;
}

// A failed write is only logged: the node is already in use, and only the next start loses its
// preference.
void remember(const std::string& node) {
  if (auto saved = save_last_node(node); !saved) {
    kLog.warn("save last node failed", {{"e", saved.error().debug()}, {"node", node}});
    diag_line("save last node failed node=" + node + " error=" + saved.error().debug());
  }
}

// The two fields are independent: a node may be chosen without a known delay, and `node` itself is
// empty when the group has no plain members and no current one.
struct Choice {
  std::optional<std::string> node;
  std::optional<std::uint32_t> delay;
};

// Delay tests of the first members, all in flight together under the limiter;
// results come back in member order.
asio::awaitable<std::vector<std::optional<std::uint32_t>>> measure(const MihomoApi& api,
                                                                   std::vector<std::string> nodes) {
  auto executor = co_await asio::this_coro::executor;
  // Held through a shared_ptr that each spawned test copies, because the tests are detached and
  // may outlive this coroutine's frame if it is destroyed while waiting.
  struct Shared {
    Shared(const asio::any_io_executor& ex, std::size_t n)
        : limiter(ex, kDelayTestsAtOnce), done(ex, n), results(n) {}
    AsyncSemaphore limiter;
    // Room for one message per test, so `try_send` finds space even when every test ends before
    // the first receive.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::vector<std::optional<std::uint32_t>> results;
  };
  auto shared = std::make_shared<Shared>(executor, nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    asio::co_spawn(
        executor,
        [shared, api, node = nodes[i], i]() -> asio::awaitable<void> {
          auto measured = co_await delay_test(api, node, shared->limiter);
          // A delay of 0 counts as no measurement; kept, it would beat every real delay in
          // `choose`. Each test writes only its own index, which is what keeps member order.
          if (measured && measured->delay != 0) shared->results[i] = measured->delay;
          shared->done.try_send(boost::system::error_code{});
        },
        asio::detached);
  }
  // Counts completions without caring whose they are. Failed and timed-out tests send too, so the
  // loop waits for exactly as many messages as tests were spawned.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    co_await shared->done.async_receive(asio::use_awaitable);
  }
  co_return shared->results;
}

// `member_count` is written as soon as the proxies are read, so it belongs to the same snapshot as
// the choice. Both reference arguments live in the caller's frame, which stays suspended until
// this finishes.
asio::awaitable<Result<Choice>> choose(const MihomoApi& api, std::size_t& member_count) {
  const std::string group_name(kSelectorGroup);
  auto proxies = co_await api.proxies();
  if (!proxies) co_return fail(proxies.error());
  auto members = group_members(*proxies);
  member_count = members.size();
  auto group = proxies->proxies.find(std::string(kSelectorGroup));
  std::optional<std::string> now =
      group == proxies->proxies.end() ? std::nullopt : group->second.now;
  // Nothing to select is not an error: the group's current entry, if it has one, is reported as it
  // stands and is not saved. Past this point `members.front()` is valid.
  if (members.empty()) {
    co_return Choice{now, now ? last_delay(*proxies, *now) : std::nullopt};
  }
  auto is_member = [&](const std::string& name) {
    return std::find(members.begin(), members.end(), name) != members.end();
  };

  // The saved name may come from an earlier profile, so it is checked against the present members
  // before the engine is asked to select it.
  if (auto saved = saved_last_node(); saved && is_member(*saved)) {
    auto selected = co_await api.select_verified(group_name, *saved);
    if (selected) {
      remember(*saved);
      co_return Choice{*saved, *selected};
    }
    kLog.warn("saved node selection failed", {{"node", *saved}, {"e", selected.error().debug()}});
    diag_line("startup saved node selection failed node=" + *saved +
              " error=" + selected.error().debug());
  }

  // Takes fewer when the group is small: 3 members give 3 candidates, 40 give 5.
  std::vector<std::string> candidates(
      members.begin(),
      members.begin() + static_cast<std::ptrdiff_t>(std::min(members.size(), kFastestCandidates)));
  auto delays = co_await measure(api, candidates);
  // An index rather than a delay, since it also finds the name in `candidates`. Delays of 120,
  // none, 80, 80 move it from 0 to 2, where it stays.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    if (delays[i] && (!best || *delays[i] < *delays[*best]))
      best = i;  // ties stay with the earlier
  }
  if (best) {
    const auto& node = candidates[*best];
    auto selected = co_await api.select_verified(group_name, node);
    if (selected) {
      remember(node);
      // The delay reported by the selection wins; the one measured above fills in when there is
      // none.
      co_return Choice{node, *selected ? *selected : delays[*best]};
    }
    kLog.warn("fastest node selection failed", {{"node", node}, {"e", selected.error().debug()}});
    diag_line("startup fastest node selection failed node=" + node +
              " error=" + selected.error().debug());
  }

  // `now` comes from the snapshot taken at the start. No selection call is made for it, only the
  // save.
  if (now && is_member(*now)) {
    remember(*now);
    co_return Choice{*now, last_delay(*proxies, *now)};
  }
  auto selected = co_await api.select_verified(group_name, members.front());
  if (!selected) co_return fail(selected.error());
  remember(members.front());
  co_return Choice{members.front(), *selected};
}

}  // namespace

// An unknown group gives an empty list, and a listed name without an entry of its own is skipped.
// With a list of A, G, B where G has members itself, the result is A, B.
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

// `now` is copied even when it names a nested group, while `member_count` covers plain nodes only,
// so a summary can show a current entry with a count of 0.
NodeSummary node_summary(const ProxiesResponse& proxies) {
  NodeSummary summary;
  auto group = proxies.proxies.find(std::string(kSelectorGroup));
  if (group == proxies.proxies.end()) return summary;
  summary.now = group->second.now;
  if (summary.now) summary.delay = last_delay(proxies, *summary.now);
  summary.member_count = group_members(proxies).size();
  return summary;
}

// `api` and `node` are taken by value so the coroutine frame owns them across suspensions;
// `limiter` is a reference and has to outlive the test.
asio::awaitable<Result<DelayResponse>> delay_test(MihomoApi api, std::string node,
                                                  AsyncSemaphore& limiter,
                                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Acquired before the timer is created, so time spent queueing for a permit does not use up
  // `limit`.
  auto permit = co_await limiter.acquire();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first side to finish cancels the other. `as_tuple` turns the timer's error code into a
  // value instead of an exception. Index 0 is the engine's answer, which may itself be an error.
  auto outcome =
      co_await (api.delay(node) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return fail(AppError::network("delay " + node + ": timed out after " +
                                   std::to_string(limit.count()) + "ms"));
}

asio::awaitable<StartupChoice> startup_node_selection(MihomoApi api) {
  std::size_t member_count = 0;
  auto chosen = co_await choose(api, member_count);
  if (chosen) {
    kLog.info("mihomo startup node selected", {{"current_node", debug_optional(chosen->node)},
                                               {"current_delay_ms", debug_optional(chosen->delay)},
                                               {"proxy_count", member_count}});
    diag_line("mihomo startup node selected current_node=" + debug_optional(chosen->node) +
              " current_delay_ms=" + debug_optional(chosen->delay) +
              " proxy_count=" + std::to_string(member_count));
    co_return StartupChoice{chosen->node, chosen->delay, member_count};
  }
  kLog.warn("failed to select startup node", {{"e", chosen.error().debug()}});
  diag_line("failed to select startup node error=" + chosen.error().debug());
  // Asked afresh, because `choose` may have failed on this very call or after selection attempts.
  // If it fails again the result is an empty choice with a count of 0.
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
