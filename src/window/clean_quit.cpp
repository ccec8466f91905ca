#include "window/clean_quit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "boot_log/log.hpp"

namespace norvel::window {

namespace asio = boost::asio;

namespace {

const Logger kLog{"window::clean_quit"};

// Whether `work` finished before `limit`; the loser is cancelled.
asio::awaitable<bool> within(std::function<asio::awaitable<void>()> work,
                             std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto work_task = work();
  auto wait_task = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(work_task) || std::move(wait_task));
  co_return first.index() == 0;
}

asio::awaitable<void> run_clean_quit(std::shared_ptr<const CleanQuitHooks> hooks,
                                     asio::thread_pool& pool, bool connecting,
                                     std::chrono::milliseconds limit) {
  diag_line("clean-quit begin");
  // Nothing may connect again once quitting began: a start arriving late
  // (tray, page, network watch) would point the proxy at an engine that dies
  // with the process.
  if (hooks->refuse_connections) hooks->refuse_connections();
  // A connect in progress holds the operation lock until it ends, so it is
  // cancelled first; its own clean-up clears the system proxy.
  if (connecting) {
    diag_line("clean-quit connect in progress; cancelling it first");
    if (hooks->cancel_connect) hooks->cancel_connect();
  }
  // Part of the limit is kept back to clear the proxy here should the stop
  // hang, whatever held it (a connect, a watchdog restart).
  const auto reserve = std::min(CleanQuit::kDirectClearReserve, limit / 2);
  const bool stopped = co_await within(hooks->stop, limit - reserve);
  if (stopped) {
    diag_line("clean-quit runtime.stop completed");
  } else {
    kLog.warn("clean-quit: runtime.stop timed out; exiting anyway");
    diag_line("clean-quit runtime.stop timed out");
    if (hooks->clear_system_proxy) {
      auto clear = hooks->clear_system_proxy;
      auto cleared = co_await blocking(pool, std::move(clear), reserve);
      if (!cleared || !*cleared) {
        kLog.warn("clean-quit: direct system proxy clear failed");
        diag_line("clean-quit clear_system_proxy failed");
      } else {
        diag_line("clean-quit clear_system_proxy completed");
      }
    }
  }
  diag_line("clean-quit exit");
  flush_logs();
  hooks->exit(0);
}

}  // namespace

CloseAction close_action(const AppSettings& settings) {
  if (!settings.close_behavior_chosen) return CloseAction::Prompt;
  return settings.close_behavior == CloseBehavior::QuitApp ? CloseAction::Quit
                                                           : CloseAction::HideToTray;
}

CleanQuit::CleanQuit(AsyncRuntime& async, const AppState& state, CleanQuitHooks hooks,
                     std::chrono::milliseconds limit)
    : async_(async),
      state_(state),
      hooks_(std::make_shared<const CleanQuitHooks>(std::move(hooks))),
      limit_(limit) {}

void CleanQuit::request() {
  if (started_.exchange(true)) {
    diag_line("clean-quit already running");
    return;
  }
  const bool connecting = state_.snapshot().state == ConnectionState::Connecting;
  auto task = run_clean_quit(hooks_, async_.blocking_pool(), connecting, limit_);
  asio::co_spawn(async_.executor(), std::move(task), asio::detached);
}

}  // namespace norvel::window
