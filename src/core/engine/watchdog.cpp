/*
 * Watches one engine slot in a loop: sleep, fetch the current engine, probe it, and act on
 * repeated failures through the hooks. The engine is fetched anew each round, so a replacement
 * made elsewhere is picked up by itself. Two separate counts drive the decisions: failures in a
 * row detect a crash, and recent restart times limit how often it is answered.
 */
#include "core/engine/watchdog.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "boot_log/log.hpp"
#include "core/engine/api.hpp"

namespace norvel {

namespace asio = boost::asio;

namespace {
const Logger kLog{"core::watchdog"};

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> healthy(SidecarPtr engine, std::chrono::milliseconds probe_timeout) {
  auto exited = engine->exit_status();
  // A failed check and an ended process both count as unhealthy, and neither needs the controller
  // call below.
  if (!exited || *exited) co_return false;
  const MihomoApi api(engine->ctl_port(), engine->secret());
  auto version = co_await api.version(probe_timeout);
  co_return version.has_value();
}
}  // namespace

asio::awaitable<void> watchdog(WatchdogHooks hooks, WatchdogTiming timing) {
  std::uint32_t consecutive_fails = 0;
  // When each restart began, for those still inside the window.
  std::deque<std::chrono::steady_clock::time_point> restarts;
  unsigned healthy_probes = 0;
  while (true) {
    co_await sleep_for(timing.period);
    auto engine = hooks.current();
    if (!engine) {
      kLog.debug("watchdog: sidecar absent; exiting");
      co_return;
    }
    if (co_await healthy(engine, timing.probe_timeout)) {
      // A healthy probe ends a run of failures, not the restart count: an
      // engine that dies a while after every start is still a crash loop.
      consecutive_fails = 0;
      // With upkeep_every at 30 this runs on the 30th, 60th and 90th healthy probe; failures in
      // between do not reset the count.
      if (hooks.upkeep && ++healthy_probes % timing.upkeep_every == 0) co_await hooks.upkeep();
      continue;
    }
    if (++consecutive_fails == 1) {
      kLog.warn("watchdog: health probe failed; will retry",
                {{"consecutive_fails", consecutive_fails}});
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // Times are added in order, so the oldest is at the front and the loop can stop at the first
    // one still inside the window.
    while (!restarts.empty() && now - restarts.front() >= timing.restart_window) {
      restarts.pop_front();
    }
    // This also guards the index below. With three back-offs, sizes 0, 1 and 2 pick one each, and
    // a fourth crash within the window gives up.
    if (restarts.size() >= timing.backoff.size()) {
      kLog.error("watchdog: exhausted auto-restarts; entering CoreCrashed",
                 {{"attempts", restarts.size()}});
      co_await hooks.give_up(std::move(engine));
      co_return;
    }
    auto backoff = timing.backoff[restarts.size()];
    // Recorded before the back-off and whatever the outcome, so a restart that fails uses up an
    // attempt too.
    restarts.push_back(now);
    const auto attempt = static_cast<std::uint32_t>(restarts.size());
    // Announced before the back-off: from here on the state is not Connected.
    if (hooks.crashed) co_await hooks.crashed(engine);
    kLog.warn("watchdog: mihomo crash detected; backing off before restart",
              {{"attempt", attempt}, {"backoff_ms", backoff.count()}});
    co_await sleep_for(backoff);
    auto restarted = co_await hooks.restart(std::move(engine));
    if (!restarted) {
      kLog.error("watchdog: restart failed",
                 {{"e", restarted.error().debug()}, {"attempt", attempt}});
    } else if (*restarted == Restart::Abandoned) {
      kLog.debug("watchdog: the crashed engine is no longer wanted; exiting");
      co_return;
    } else {
      kLog.info("watchdog: restart succeeded", {{"attempt", attempt}});
    }
    // After a failed restart the loop goes on as well, and the next probe starts a new run of
    // failures.
    consecutive_fails = 0;
  }
}

}  // namespace norvel
