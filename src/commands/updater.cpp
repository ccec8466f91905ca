/*
 * Passes the page's update requests to the updater held in the command context and turns its
 * results into replies. An install goes further: once the updater reports success, the command
 * waits a configured pause and then asks the window host for a clean quit.
 */
#include "commands/updater.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "boot_log/log.hpp"

namespace norvel::commands::updater {

namespace {
const Logger kLog{"commands::system"};
}  // namespace

boost::asio::awaitable<Result<Json>> check_for_update(CommandEnv env, Args) {
  auto check = env.context->updater.check();
  auto found = co_await std::move(check);
  if (!found) co_return fail(found.error());
  // Two layers are unwrapped here: the outer one holds an error, the inner one may be empty. An
  // empty inner value means no update was found, and the page receives null.
  if (!*found) co_return null_result();
  co_return Json(update_info_json(**found));
}

boost::asio::awaitable<Result<Json>> install_update(CommandEnv env, Args args) {
  UpdateInfo info = args.update_info("info");
  auto install = env.context->updater.install(std::move(info));
  auto installed = co_await std::move(install);
  if (!installed) co_return fail(installed.error());

  // The installer gets a head start, then the application leaves the way the
  // tray's quit does, so the machine is never left pointed at a dead proxy.
  auto executor = co_await boost::asio::this_coro::executor;
  // Waiting on a timer suspends only this coroutine, so the executor's thread stays free for other
  // work during the pause.
  boost::asio::steady_timer pause(executor, env.services().updater.quit_pause);
  co_await pause.async_wait(boost::asio::use_awaitable);
  auto quit = window_call(env.services(), "clean quit", [](WindowHost& host) -> Status {
    host.clean_quit();
    return {};
  });
  // A failed quit is only logged: the install has already succeeded by now, so the page still gets
  // a success reply.
  if (auto asked = co_await std::move(quit); !asked) {
    kLog.error("installer started but the application could not quit",
               {{"e", asked.error().debug()}});
  }
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> open_download_site(CommandEnv env, Args args) {
  auto open = env.context->updater.open_download_site(args.text("url"));
  auto opened = co_await std::move(open);
  if (!opened) co_return fail(opened.error());
  co_return null_result();
}

}  // namespace norvel::commands::updater
