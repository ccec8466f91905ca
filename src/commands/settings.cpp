/*
 * Serves the page's requests to read, replace or partly change the settings held in the shared
 * state. A write runs as a blocking step with a time limit and hands save_settings to
 * update_settings, and the coroutine replies only once that step has reported back. The autostart
 * change also touches the system's launch registration, ahead of the stored flag.
 */
#include "commands/settings.hpp"

#include "boot_log/log.hpp"
#include "persistence/config_file.hpp"

namespace norvel::commands::settings {

namespace {
const Logger kLog{"commands::settings"};
}  // namespace

boost::asio::awaitable<Result<Json>> get(CommandEnv env, Args) {
  co_return settings_json(env.services().state.settings());
}

boost::asio::awaitable<Result<Json>> update(CommandEnv env, Args args) {
  const AppSettings next = args.settings("settings");
  // Saved under the settings lock like every other writer; a record that
  // cannot be written never reaches memory.
  auto save = run_blocking(
      env.services(), "save settings",
      [&state = env.services().state, next] {
        // The task owns its copy of the record; this inner lambda only borrows that copy while
        // update_settings runs.
        return state.update_settings([&next](AppSettings& current) { current = next; },
                                     save_settings);
      },
      limits::kBlockingPlatformStep);
  if (auto saved = co_await std::move(save); !saved) co_return fail(saved.error());
  co_return settings_json(next);
}

boost::asio::awaitable<Result<Json>> set_mode(CommandEnv env, Args args) {
  const ProxyMode mode = *parse_proxy_mode(args.text("mode"));
  auto change = run_blocking(
      env.services(), "save settings",
      [&state = env.services().state, mode] {
        // Sets one field on the record that is current when the task runs, so other fields saved
        // in the meantime keep their values.
        return state.update_settings([mode](AppSettings& s) { s.mode = mode; }, save_settings);
      },
      limits::kBlockingPlatformStep);
  if (auto saved = co_await std::move(change); !saved) co_return fail(saved.error());
  kLog.info("vpn mode updated", {{"mode", proxy_mode_log_name(mode)}});
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> set_autostart(CommandEnv env, Args args) {
  const bool enable = args.flag("enable");
  auto change = run_blocking(
      env.services(), "set autostart",
      [&state = env.services().state, launch = env.services().launch_at_login, enable]() -> Status {
        // A registration that failed, a removal included, leaves the setting
        // as it was: it must keep saying what is on disk.
        auto registered = enable ? launch->enable() : launch->disable();
        if (!registered) return registered;
        // Reached only after the system accepted the registration change, so auto_start follows it
        // and never runs ahead of it.
        return state.update_settings([enable](AppSettings& s) { s.auto_start = enable; },
                                     save_settings);
      },
      limits::kLaunchAtLoginChange);
  // Registration and save share one task and one limit, so the page gets a single result for the
  // pair.
  if (auto saved = co_await std::move(change); !saved) co_return fail(saved.error());
  kLog.info("autostart updated", {{"enable", enable}});
  co_return null_result();
}

}  // namespace norvel::commands::settings
