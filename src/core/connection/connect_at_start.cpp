/*
 * Repeats the last run's connection at start-up. The recorded session end is loaded on the
 * blocking pool under a limit, and runtime->start() follows only when that record can be read and
 * says connected; a late or unreadable record leaves the user disconnected. Once an attempt
 * begins, the notices are told of its start and of its outcome, failure included.
 */
#include "core/connection/connect_at_start.hpp"

#include "async/blocking.hpp"
#include "async/limits.hpp"
#include "boot_log/log.hpp"
#include "persistence/session_end.hpp"

namespace norvel {

namespace {
const Logger kLog{"connection::start"};
}  // namespace

boost::asio::awaitable<void> connect_at_start(std::shared_ptr<VpnRuntime> runtime,
                                              std::shared_ptr<NoticeCenter> notices,
                                              boost::asio::thread_pool& pool) {
  auto read = blocking(
      pool, [] { return load_ended_connected(); }, limits::kBlockingPlatformStep);
  auto ended = co_await std::move(read);
  // Two layers can fail: the outer result is the wait, the inner one the load itself. The flag
  // lies beneath both, hence the double dereference further down.
  if (!ended || !*ended) {
    kLog.warn("connect at start skipped: the last run's state is unreadable",
              {{"e", ended ? (*ended).error().debug() : std::string("no answer in time")}});
    co_return;
  }
  if (!**ended) {
    diag_line("connect_at_start skipped: the last run ended disconnected");
    co_return;
  }
  kLog.info("the last run ended connected; connecting");
  diag_line("connect_at_start begin");
  if (notices) notices->startup_connect_begins();
  auto start = runtime->start();
  auto started = co_await std::move(start);
  if (notices) notices->startup_connect_ended(started.has_value());
  if (!started) {
    kLog.warn("connect at start failed", {{"e", started.error().debug()}});
    diag_line("connect_at_start failed error=" + started.error().debug());
    co_return;
  }
  diag_line("connect_at_start completed");
}

}  // namespace norvel
