/*
 * Carries out the page's requests to show, hide and close windows and to quit the application.
 * Most of them hand a small function to window_call, which supplies the WindowHost, and await its
 * result before replying. Navigation and window-stack changes go out as events after the window
 * step has succeeded. The close choice ties the parts together: it may save the settings, then
 * either quits or hides the main window.
 */
#include "commands/window.hpp"

#include "boot_log/log.hpp"
#include "ipc/events.hpp"
#include "persistence/config_file.hpp"

namespace norvel::commands::window {

namespace {

const Logger kLog{"commands::window"};

// Returns a bare Status, not a reply, because its callers still have a navigation to send after
// the window is shown.
boost::asio::awaitable<Status> show_main_window(CommandServices& services) {
  auto show = window_call(services, "show main", [](WindowHost& host) { return host.show_main(); });
  co_return co_await std::move(show);
}

boost::asio::awaitable<Result<Json>> hide_main_window(CommandServices& services) {
  auto hide =
      window_call(services, "hide main", [](WindowHost& host) { return host.hide_main_to_tray(); });
  if (auto hidden = co_await std::move(hide); !hidden) co_return fail(hidden.error());
  co_return null_result();
}

// Does nothing when there is no window host, and reports nothing back, so the callers reply with
// success either way.
void start_clean_quit(CommandServices& services) {
  if (auto host = services.app.windows()) host->clean_quit();
}

}  // namespace

// "/settings" passes; "settings", "//host/x" and an empty path do not.
bool valid_navigation_path(std::string_view path) {
  return path.starts_with('/') && !path.starts_with("//") &&
         path.find('\0') == std::string_view::npos;
}

boost::asio::awaitable<Result<Json>> did_load(CommandEnv env, Args) {
  auto report = window_call(env.services(), "window_did_load",
                            [label = env.window](WindowHost& host) -> Status {
                              // The label comes from the command's environment, not from the
                              // arguments, so the call names the window recorded there.
                              host.page_loaded(label);
                              return {};
                            });
  // Readiness never fails towards the page; the shell logs its own trouble.
  if (auto done = co_await std::move(report); !done) {
    kLog.warn("window_did_load not handed over",
              {{"label", env.window}, {"e", done.error().debug()}});
  }
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> show_main(CommandEnv env, Args args) {
  auto show = show_main_window(env.services());
  if (auto shown = co_await std::move(show); !shown) co_return fail(shown.error());
  // The path is looked at only after the window is shown: without one, the window simply keeps its
  // current page.
  auto path = args.optional_text("path");
  if (!path) co_return null_result();
  if (valid_navigation_path(*path)) {
    emit_navigate(env.services().app, *path);
  } else {
    // The window is already visible at this point, so a bad path is dropped with a warning and the
    // command still succeeds.
    kLog.warn("ignored invalid main window navigation path", {{"path", *path}});
  }
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> hide_main(CommandEnv env, Args) {
  auto hide = hide_main_window(env.services());
  co_return co_await std::move(hide);
}

boost::asio::awaitable<Result<Json>> show_login(CommandEnv env, Args) {
  auto show = show_main_window(env.services());
  if (auto shown = co_await std::move(show); !shown) co_return fail(shown.error());
  // A fixed path that already meets the navigation rule, so it needs no check.
  emit_navigate(env.services().app, "/auth/login");
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> show_onboarding(CommandEnv env, Args) {
  auto open = window_call(env.services(), "open onboarding",
                          [](WindowHost& host) { return host.open_onboarding(); });
  if (auto opened = co_await std::move(open); !opened) co_return fail(opened.error());
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> close_onboarding(CommandEnv env, Args) {
  auto& services = env.services();
  auto host = services.app.windows();
  // Closing a window that does not exist counts as success, and no window-stack event is sent for
  // it.
  if (!host || !host->window_exists("onboarding")) co_return null_result();
  auto close = window_call(services, "close onboarding", [](WindowHost& h) -> Status {
    // request_close hands back an optional error text: a value means failure, an empty result
    // means the request went through.
    if (auto error = h.request_close("onboarding")) {
      return fail(AppError::internal("close onboarding: " + *error));
    }
    return {};
  });
  if (auto closed = co_await std::move(close); !closed) co_return fail(closed.error());
  // The window may still be on its way out: it counts as gone.
  emit_window_stack(services.app, std::nullopt, false);
  kLog.info("onboarding window closed");
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> stack_get(CommandEnv env, Args) {
  auto host = env.services().app.windows();
  // Without a host the && stops early, so both windows are reported as absent.
  auto exists = [&host](std::string_view label) { return host && host->window_exists(label); };
  co_return payload::window_stack(exists("login"), exists("onboarding"));
}

boost::asio::awaitable<Result<Json>> apply_close_choice(CommandEnv env, Args args) {
  auto& services = env.services();
  const auto behavior = *parse_close_behavior(args.text("behavior"));
  // The choice is stored only on request; otherwise it applies to this one close and the settings
  // stay as they were.
  if (args.flag("remember")) {
    auto remember = run_blocking(
        services, "save settings",
        [&state = services.state, behavior] {
          // Both fields change in one update, so the chosen flag is not saved apart from the
          // behavior it refers to.
          return state.update_settings(
              [behavior](AppSettings& s) {
                s.close_behavior = behavior;
                s.close_behavior_chosen = true;
              },
              save_settings);
        },
        limits::kBlockingPlatformStep);
    // A failed save is logged and passed over: the user asked to close, and that still happens
    // below.
    if (auto saved = co_await std::move(remember); !saved) {
      kLog.warn("save settings after close-choice failed", {{"e", saved.error().debug()}});
    }
  }
  // Any behavior other than QuitApp ends in hiding the main window to the tray.
  if (behavior == CloseBehavior::QuitApp) {
    start_clean_quit(services);
    co_return null_result();
  }
  auto hide = hide_main_window(services);
  co_return co_await std::move(hide);
}

boost::asio::awaitable<Result<Json>> quit_clean(CommandEnv env, Args) {
  start_clean_quit(env.services());
  co_return null_result();
}

}  // namespace norvel::commands::window
