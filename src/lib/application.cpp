/*
 * Assembles the desktop program, runs its start-up and takes it down in a fixed order. The
 * constructor wires menus, pages, windows and the quit path; setup, which must follow it, adds
 * tray, credentials, engine object, command router and background duties and opens the first
 * window. Quit requests from the menu, the tray, signals, the session and the platform meet in
 * clean_quit, while shutdown ends the workers before the objects they reach. Several callbacks
 * made early read tray_ or runtime_, which only setup fills, and so test them for null.
 */
#include "lib/application.hpp"

#include <QApplication>
#include <QEvent>
#include <cstdlib>

#include "async/blocking.hpp"
#include "async/limits.hpp"
#include "boot_log/log.hpp"
#include "core/connection/connect_at_start.hpp"
#include "core/connection/network_watch.hpp"
#include "core/subscription/service_urls.hpp"
#include "ipc/events.hpp"
#include "lib/dock_reopen.hpp"
#include "persistence/config_file.hpp"
#include "platform/desktop_notifications.hpp"
#include "platform/launch_at_login.hpp"
#include "platform/paths.hpp"
#include "platform/url_opener.hpp"
#include "shell/bridge_script.hpp"
#include "shell/menus.hpp"

namespace norvel::lib {

namespace asio = boost::asio;

namespace {

const Logger kLog{"lib"};

// Web storage holds the page's session: never in the shared temporary
// folder. Empty (memory only) when no private folder can be had.
std::filesystem::path web_storage_dir() {
  if (auto dir = data_dir()) return *dir / "webview";
  if (auto cache = platform::private_cache_dir("webview")) return *cache;
  return {};
}

const char* platform_word() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

// Takes the pointer by value, so the coroutine frame keeps the engine object alive until its stop
// has finished. Without an engine object it completes at once.
asio::awaitable<void> stop_runtime(std::shared_ptr<VpnRuntime> runtime) {
  if (runtime) co_await runtime->stop();
}

asio::awaitable<void> keep_launch_at_login(std::shared_ptr<platform::LaunchAtLogin> launch,
                                           asio::thread_pool& pool) {
  auto ensure = blocking(
      pool, [launch] { return platform::ensure_launch_at_login(*launch); },
      limits::kBlockingPlatformStep);
  auto ensured = co_await std::move(ensure);
  // There are two layers of result: the outer one is missing when the blocking call gave no
  // answer, and the inner one carries the error of ensure_launch_at_login itself. Either way the
  // program only logs a warning and goes on.
  if (!ensured) {
    kLog.warn("launch at login not checked in time");
  } else if (!*ensured) {
    kLog.warn("launch at login not registered", {{"e", ensured->error().debug()}});
  }
}

asio::awaitable<Status> reconnect(std::shared_ptr<VpnRuntime> runtime) {
  // No engine object means there is nothing to reconnect, which counts as success.
  if (!runtime) co_return Status{};
  auto started = co_await runtime->reconnect_if_wanted();
  // Only the error is passed on; what a successful call returned is dropped.
  if (!started) co_return fail(started.error());
  co_return Status{};
}

}  // namespace

Application::Application(ApplicationOptions options)
    : options_(std::move(options)),
      state_(std::make_shared<AppState>(options_.settings)),
      async_(std::make_unique<AsyncRuntime>()) {
  // The menus are built before web_, so the edit action looks web_ up when it is used. A null from
  // loaded() means there is no page to act on, and the action is dropped.
  menus_ = shell::build_standard_menus([this] { clean_quit(); },
                                       [this](shell::EditAction action) {
                                         if (auto* web = web_->loaded()) {
                                           web->trigger_edit_action(action);
                                         }
                                       });
  web_ = std::make_unique<shell::WebModuleLoader>(
      shell::default_web_module_path(), web_storage_dir(), [] {
        auto script =
            shell::bridge_script_source(shell::BridgeConfig{platform_word(), service_base_urls()});
        if (script.isEmpty()) kLog.error("bridge script unavailable; pages get no bridge");
        return script;
      });
  // Every change of the connection snapshot, sign-in and sign-out included,
  // reaches the pages through this event: the tray follows it too.
  notices_ = std::make_shared<NoticeCenter>(*state_, async_->blocking_pool(),
                                            platform::make_desktop_notifications());
  broadcaster_ = std::make_shared<shell::PageBroadcaster>(main_, [this](std::string_view name) {
    if (name != event::kConnectionStateChanged) return;
    // tray_ is made in setup, so an event ahead of that rebuilds nothing.
    if (tray_) tray_->request_rebuild();
    notices_->connection_changed(state_->snapshot(), main_window_watched());
  });
  // The host is made without a window manager because the two need each other: AppHandle takes the
  // host, WindowServices takes the AppHandle, and the manager is built from those services. The
  // attach call below closes the circle.
  window_host_ = std::make_shared<window::ShellWindowHost>(main_, [this] { clean_quit(); });
  app_ = std::make_shared<AppHandle>(broadcaster_, window_host_);

  // The clearing hook holds its own copy of this pointer and so does not depend on options_.
  // Without a proxy, clearing counts as done.
  auto proxy = options_.system_proxy;
  window::CleanQuitHooks hooks;
  // The hooks look runtime_ up when they run, since it is still null here. A quit requested before
  // setup has made the engine object skips the engine steps.
  hooks.refuse_connections = [this] {
    if (runtime_) runtime_->refuse_connections();
  };
  hooks.stop = [this]() { return stop_runtime(runtime_); };
  hooks.cancel_connect = [this] {
    if (runtime_) runtime_->cancel_connect();
  };
  hooks.clear_system_proxy = [proxy]() -> Status {
    if (!proxy) return {};
    return proxy->clear();
  };
  // Posted to the main thread's queue, so the event loop is ended from its own thread, whichever
  // thread runs the hook.
  hooks.exit = [this](int status) { main_.post([status] { QCoreApplication::exit(status); }); };
  clean_quit_ = std::make_unique<window::CleanQuit>(*async_, *state_, std::move(hooks));

  window::WindowServices services{
      .state = *state_,
      .app = *app_,
      .async = *async_,
      .main = main_,
      .create_window = [this](std::string label) -> Result<std::unique_ptr<shell::PageWindow>> {
        auto web = web_->module();
        if (!web) return fail(web.error());
        return (*web)->create_window(std::move(label));
      },
      .attach_bridge = [this](shell::PageWindow& w) { attach_bridge(w); },
      .adopt_menus = [this](QWidget& w) { shell::adopt_menu_shortcuts(w, *menus_); },
      .clean_quit = [this] { clean_quit(); },
      .page_waiting =
          [](shell::PageWindow& w) {
            // A page that is still owed an answer to a call counts as waiting. Without a bridge it
            // can have no calls open.
            auto* bridge = w.page().findChild<shell::PageBridge*>();
            return bridge != nullptr && bridge->calls_in_flight() > 0;
          },
      .release_web_engine = [this] { web_->release_profile(); },
  };
  // The two delays keep the defaults of WindowServices unless a switch gives a value.
  if (options_.switches.renderer_watchdog_delay) {
    services.renderer_watchdog_delay = *options_.switches.renderer_watchdog_delay;
  }
  if (options_.switches.release_hidden_after) {
    services.release_hidden_after = *options_.switches.release_hidden_after;
  }
  windows_ = std::make_unique<window::WindowManager>(std::move(services));
  window_host_->attach(*windows_);

  quit_signals_ = std::make_unique<QuitSignals>([this](int signal_number) {
    kLog.info("quit signal received", {{"signal", signal_number}});
    clean_quit();
  });
  if (auto installed = quit_signals_->install(); !installed) {
    kLog.warn("quit signal handlers not installed", {{"e", installed.error().debug()}});
  }
  qApp->installEventFilter(this);
  // A click on the dock icon while the program runs, its windows hidden.
  on_dock_reopen([this](bool has_visible_windows) { on_reopen(has_visible_windows); });
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
    kLog.info("session asked the program to end");
    clean_quit();
  });
}

void Application::shutdown(int status) {
  // The first call decides, its status included: after an earlier call the shutdown(0) in the
  // destructor does nothing.
  if (shut_down_) return;
  shut_down_ = true;
  // The entry points that lead back into this object are cut first, so no new quit or reopen
  // request arrives while its parts are being taken down.
  qApp->removeEventFilter(this);
  on_dock_reopen({});
  // A signal from now on ends the process at once.
  quit_signals_.reset();
  // No more work reaches the main thread; callers waiting on it go on.
  main_.close();
  // The watch can start a reconnect, so it is told to end before the wait for the workers begins.
  network_watch_.abort();
  // The workers and pools end before the windows and the tray they may reach.
  if (!async_->shutdown_within(limits::kShutdownJoin)) {
    kLog.warn("background work still running at exit; exiting anyway",
              {{"limit_ms", std::chrono::milliseconds(limits::kShutdownJoin).count()}});
    // A worker that is still running may use members of this object, so no destructor may run now.
    // std::_Exit skips them along with the exit handlers, which is why the logs are flushed by
    // hand first.
    diag_line("shutdown background work still running; exiting anyway");
    flush_logs();
    std::_Exit(status);
  }
}

Application::~Application() {
  // This comes first because afterwards no worker is left that could reach a window or the tray.
  shutdown(0);
  // Done by hand in the destructor body, while the members that the windows use are still alive,
  // and not left to the order in which members are destroyed.
  windows_->destroy_all();
  tray_.reset();
}

void Application::clean_quit() {
  clean_quit_->request();
}

bool Application::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::Quit) {
    // The platform asked the program to end: the same way out as the tray.
    clean_quit();
    // Swallows the event, so Qt does not end the loop before the engine is stopped. The loop ends
    // later through the exit hook, which calls QCoreApplication::exit; that sends no Quit event
    // and does not come back here.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

// The bridge is built from router_ and fetch_, which setup makes, so windows must not be created
// before those two exist.
void Application::attach_bridge(shell::PageWindow& window) {
  auto bridge = std::make_unique<shell::PageBridge>(
      window.page(), window.label(),
      shell::BridgeServices{*async_, main_, router_, fetch_, options_.switches.ignore_did_load});
  // Must come before publish, which takes ownership and leaves bridge empty.
  broadcaster_->add_page(*bridge);
  window.publish(QStringLiteral("norvel"), std::move(bridge));
}

void Application::start_network_watch() {
  // Not an owner: the engine object goes with the application, not with the
  // watch's frame.
  StartConnection start = [weak = std::weak_ptr<VpnRuntime>(runtime_)]() {
    // lock() gives reconnect a shared pointer for the length of one attempt. Once the engine
    // object is gone it gives null, and reconnect reports success without doing anything.
    return reconnect(weak.lock());
  };
  auto options = network_watch_options_from_env();
  options.lookup_pool = &async_->lookup_pool();
  auto task = network_watch(state_, app_, std::move(start), std::move(options));
  network_watch_ = spawn_task(async_->executor(), std::move(task));
}

// A failure is logged and not passed on, so the program keeps running without the window. The
// closing boot mark is set in that case too. The two arguments only choose the text and the field
// name of the log entry.
void Application::create_first_window(const char* warning, const char* field) {
  boot_mark("main_build_start");
  if (auto created = windows_->create_main_window(); !created) {
    kLog.warn(warning, {{field, created.error().debug()}});
  }
  boot_mark("main_build_done");
}

void Application::setup() {
  boot_mark("setup_start");
  diag_line("setup_start");
  kLog.info("NorvelVPN 桌面端启动", {{"version", NORVEL_VERSION}});

  // The engine object is handed over as a getter because runtime_ is made further down; a copy
  // taken here would stay null.
  tray_ = std::make_unique<tray::TrayController>(tray::TrayServices{
      .state = *state_,
      .app = *app_,
      .async = *async_,
      .main = main_,
      .windows = *windows_,
      .runtime = [this] { return runtime_; },
      .clean_quit = [this] { clean_quit(); },
      .dump_path = options_.switches.tray_dump,
  });
  if (auto installed = tray_->install(); !installed) {
    kLog.warn("tray install failed; continuing without tray", {{"e", installed.error().debug()}});
  }
  app_->set_tray_rebuild_hook([this] {
    if (tray_) tray_->request_rebuild();
  });
  boot_mark("tray_installed");

  credentials_ = std::make_shared<CredentialStore>(
      *state_, std::make_shared<Keyring>(make_platform_secret_store()), *async_);
  VpnRuntimeOptions runtime_options;
  runtime_options.program = options_.engine_program;
  // A call and not a value, since the credentials are loaded only later in setup. The lambda
  // shares ownership of the store, so it stays valid as long as the engine object keeps the
  // lambda.
  runtime_options.keychain = [credentials = credentials_] {
    return credentials->subscribe_url_for_fetch();
  };
  runtime_ = std::make_shared<VpnRuntime>(*async_, *state_, *app_, options_.system_proxy,
                                          std::move(runtime_options));
  // After the engine object: the watch's reconnects reach it from a worker.
  start_network_watch();
  UpdaterOptions updater_options;
  if (options_.switches.installer_launcher) {
    updater_options.launcher = *options_.switches.installer_launcher;
  }
  launch_at_login_ = platform::make_launch_at_login();
  router_ = std::make_shared<const commands::CommandRouter>(commands::CommandServices{
      .async = *async_,
      .state = *state_,
      .app = *app_,
      .credentials = credentials_,
      .launch_at_login = launch_at_login_,
      .url_opener = platform::make_url_opener(),
      .runtime = runtime_,
      .stop_connection = [runtime = runtime_]() { return stop_runtime(runtime); },
      .updater = updater_options,
  });
  // Built from the same list that the bridge script gives to the pages, so both sides agree on
  // which URLs belong to the service.
  fetch_ = std::make_shared<const ServiceFetch>(*async_, service_base_urls());
  notice_schedule_ = std::make_unique<NoticeSchedule>(NoticeScheduleServices{
      .async = *async_,
      .state = *state_,
      .main = main_,
      .notices = notices_,
      .fetch = fetch_,
      .service_bases = service_base_urls(),
      .updater =
          std::make_shared<Updater>(*async_, *app_, platform::make_url_opener(), updater_options),
      .main_window_watched = [this] { return main_window_watched(); },
      .first_check = options_.switches.first_notice_check.value_or(kFirstNoticeCheck),
  });

  const auto flags = scan_flags(options_.argv);
  kLog.info("primary instance startup",
            {{"cli", std::string("silent=") + (flags.silent ? "true" : "false") +
                         " show=" + (flags.show ? "true" : "false")}});
  diag_line(std::string("primary_instance_startup silent=") + (flags.silent ? "true" : "false") +
            " show=" + (flags.show ? "true" : "false"));
  auto& window_flags = state_->window_flags();
  // Stored before the first window can be made, so code that runs while it is created already sees
  // the flag.
  window_flags.silent_startup = flags.silent;

  boot_mark("keyring_read_start");
  auto loaded = credentials_->load();
  boot_mark("keyring_read_done");

  // There are three outcomes: loaded with a token, loaded without one, and a failed load. Each
  // marks the main window as wanted and, unless the start is silent, creates it. Only the first
  // stores a snapshot; a failed load is handled like a missing sign-in, so the user can still get
  // in.
  if (loaded && state_->token()) {
    diag_line("startup token=present");
    std::optional<std::string> last_node;
    // A failed read is treated like having no saved node: the snapshot goes out without one.
    if (auto node = load_last_node()) last_node = *node;
    state_->store_snapshot({ConnectionState::Disconnected, last_node, std::nullopt});
    // The tray follows every change of the snapshot, this one included.
    tray_->request_rebuild();
    window_flags.should_show_main = true;
    if (!flags.silent) create_first_window("failed to create main window", "e");
  } else if (loaded) {
    diag_line("startup token=absent");
    window_flags.should_show_main = true;
    if (flags.silent) {
      kLog.info("--silent + no token: tray only");
    } else {
      create_first_window("failed to create main window for auth", "e");
    }
  } else {
    kLog.warn("keyring load failed; falling back to auth route", {{"e", loaded.error().debug()}});
    diag_line("startup keyring_error=" + loaded.error().debug());
    window_flags.should_show_main = true;
    if (!flags.silent) {
      create_first_window("failed to create main window on auth fallback", "e2");
    }
  }

  start_background_duties(loaded && state_->token());
  boot_mark("setup_done");
  diag_line("setup_done");
}

// Called at the end of setup because the tasks use the engine object, the notice center and the
// launch entry made there. They are spawned and not waited for, so a slow platform call does not
// hold up the start.
void Application::start_background_duties(bool signed_in) {
  const auto settings = state_->settings();
  // The switch shows on for a fresh install: the entry behind it must exist.
  if (settings.auto_start) {
    launch_at_login_task_ = spawn_task(
        async_->executor(), keep_launch_at_login(launch_at_login_, async_->blocking_pool()));
  }
  // After a failed keyring load signed_in is false, so nothing connects even with the setting on.
  if (signed_in && settings.auto_connect_on_start) {
    connect_at_start_task_ = spawn_task(
        async_->executor(), connect_at_start(runtime_, notices_, async_->blocking_pool()));
  }
  notice_schedule_->start();
}

// True only while the main window can be seen: hidden in the tray, minimized or not created all
// count as unwatched. It reads widgets, so it belongs on the main thread, and it needs windows_,
// which the constructor makes.
bool Application::main_window_watched() const {
  auto* window = windows_->find("main");
  return window != nullptr && window->isVisible() && !window->isMinimized();
}

void Application::on_second_instance(const Handover& handover) {
  const auto flags = scan_flags(handover.args);
  std::string args;
  // Joined with single spaces for the log entry only; the flags are read from the separate
  // arguments, so an argument containing a space does no harm.
  for (const auto& arg : handover.args) args += (args.empty() ? "" : " ") + arg;
  const auto mode = std::string("silent=") + (flags.silent ? "true" : "false") +
                    " show=" + (flags.show ? "true" : "false");
  kLog.info("second instance detected", {{"args", args}, {"cwd", handover.cwd}, {"mode", mode}});
  diag_line("second_instance " + mode);
  // A silent second start is logged and otherwise ignored, so it does not raise the window of a
  // program resting in the tray.
  if (flags.silent) return;
  focus_existing_window();
}

void Application::on_reopen(bool has_visible_windows) {
  kLog.info("macOS app reopen requested", {{"has_visible_windows", has_visible_windows}});
  diag_line(std::string("macos_reopen has_visible_windows=") +
            (has_visible_windows ? "true" : "false"));
  // The flag is only logged: the window is brought forward whether or not another one is visible.
  focus_existing_window();
}

void Application::focus_existing_window() {
  windows_->focus_existing_window();
}

}  // namespace norvel::lib
