/*
 * Runs the tray icon: builds its menu from the shared state and carries out the chosen items.
 * install() creates menu and icon, and until it succeeds rebuild() does nothing. Clicks arrive in
 * activate() on the main thread; connection work is handed to coroutines on the async executor,
 * and window or menu work comes back through the main thread's queue. Callbacks that may outlast
 * the controller hold a copy of the alive_ flag and test it first.
 */
#include "tray/tray.hpp"

#include <QClipboard>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/blocking.hpp"
#include "boot_log/log.hpp"
#include "ipc/events.hpp"
#include "persistence/config_file.hpp"
#include "shell/dialogs.hpp"

namespace norvel::tray {

namespace asio = boost::asio;

namespace {

const Logger kLog{"tray::setup"};

// An icon made from a path can be non-null and still have no image, so its sizes are checked too.
// The fallback may itself be null, which install() handles.
QIcon tray_icon() {
  QIcon icon(QStringLiteral(":/shell/tray.png"));
  if (!icon.isNull() && !icon.availableSizes().isEmpty()) return icon;
  return QGuiApplication::windowIcon();
}

std::shared_ptr<VpnRuntime> runtime_of(const TrayServices& services) {
  return services.runtime ? services.runtime() : nullptr;
}

// Parameters are taken by value so the coroutine frame owns them while suspended, and the shared
// pointer keeps the engine alive until the task ends. Without an engine there is no ticket, and
// connect and disconnect do nothing.
asio::awaitable<void> toggle_task(std::shared_ptr<VpnRuntime> runtime, ToggleAction action,
                                  std::optional<VpnRuntime::Ticket> ticket,
                                  std::function<void()> show_sign_in) {
  switch (action) {
    case ToggleAction::ShowSignIn:
      show_sign_in();
      break;
    case ToggleAction::Connect:
      if (runtime && ticket) {
        auto started = co_await runtime->start(std::move(*ticket));
        if (!started) kLog.warn("tray toggle connect failed", {{"e", started.error().debug()}});
      }
      break;
    case ToggleAction::Disconnect:
      if (runtime && ticket) co_await runtime->stop(std::move(*ticket));
      break;
    case ToggleAction::Nothing:
      break;
  }
}

// Saves the new mode, restarts a live connection, then asks for a new menu. A failed save is only
// logged and the later steps still run. State and pool are held by reference and must outlive the
// task.
asio::awaitable<void> mode_switch_task(std::shared_ptr<VpnRuntime> runtime,
                                       std::optional<VpnRuntime::Ticket> ticket, AppState& state,
                                       asio::thread_pool& pool, ProxyMode target,
                                       std::function<void()> rebuild) {
  std::function<Status()> save = [&state, target] {
    // The record takes the new mode only if save_settings succeeds.
    return state.update_settings([target](AppSettings& s) { s.mode = target; }, save_settings);
  };
  // Two layers of result: an empty outer one means the time limit passed, the inner one is the
  // outcome of the save.
  auto saved = co_await blocking(pool, std::move(save), limits::kBlockingPlatformStep);
  if (!saved) {
    kLog.warn("save settings after mode switch failed", {{"e", "no answer in time"}});
  } else if (!*saved) {
    kLog.warn("save settings after mode switch failed", {{"e", saved->error().debug()}});
  }
  // The state is read in the switch's turn, not when the dialog was built:
  // a user who disconnected meanwhile is not connected again. The stop and
  // the start run in one turn, with no other request in between.
  if (runtime && ticket) {
    auto turn = co_await runtime->wait_turn(std::move(*ticket));
    if (state.snapshot().state == ConnectionState::Connected) {
      co_await runtime->stop(turn);
      auto started = co_await runtime->start(turn);
      if (!started) kLog.warn("tray mode switch: start failed", {{"e", started.error().debug()}});
    }
  }
  rebuild();
}

}  // namespace

TrayController::TrayController(TrayServices services) : services_(std::move(services)) {}

TrayController::~TrayController() {
  // The flag is shared, so callbacks still queued can read it after this object is gone.
  alive_->store(false);
  if (icon_) icon_->hide();
}

Status TrayController::install() {
  // Both failure checks come before anything is created, so after an error installed() stays
  // false.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    return fail(AppError::internal("no system tray available"));
  }
  auto icon = tray_icon();
  if (icon.isNull()) {
    kLog.warn("no tray icon and no default_window_icon; skipping tray install");
    return fail(AppError::internal("no tray icon"));
  }
  menu_ = std::make_unique<TrayMenu>([this](const std::string& id) { activate(id); });
  icon_ = std::make_unique<QSystemTrayIcon>(icon);
  icon_->setObjectName(QString::fromUtf8(kTrayId.data(), kTrayId.size()));
  // The tray icon does not take ownership of the menu. menu_ is declared before icon_, so the icon
  // is destroyed first.
  icon_->setContextMenu(&menu_->menu());
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // The context menu set above answers the context click; a plain click has to open the
            // menu by hand.
            if (reason == QSystemTrayIcon::DoubleClick) {
              show_main_logged("show main on double-click failed");
            } else if (reason == QSystemTrayIcon::Trigger && menu_) {
              menu_->menu().popup(QCursor::pos());
            }
          });
  // Filled before it is shown, so the icon does not appear with an empty menu.
  rebuild();
  icon_->show();
  kLog.info("tray icon installed");
  return {};
}

void TrayController::request_rebuild() {
  // exchange() returns the old value: of three quick calls the first sees false and posts, the
  // other two see true and leave.
  if (rebuild_pending_->exchange(true)) return;
  auto alive = alive_;
  services_.main.post([this, alive] {
    if (!alive->load()) return;
    // Cleared before the rebuild, so a change arriving during it posts another one. Cleared
    // afterwards, that request would be dropped and the menu left stale.
    rebuild_pending_->store(false);
    rebuild();
  });
}

void TrayController::rebuild() {
  if (!icon_) return;
  auto model = build_tray_model(services_.state.snapshot(), services_.state.settings().mode);
  menu_->fill(model);
  icon_->setToolTip(QString::fromStdString(model.tooltip));
  write_dump();
}

void TrayController::write_dump() const {
  if (!services_.dump_path || !menu_ || !icon_) return;
  // Read back from the menu itself, so the file shows what the user sees.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // A std::function because the lambda has to call itself for submenus. Rows inside one carry its
  // title in "submenu"; the entry that opens it gets no row.
  std::function<void(const QMenu&, const QString&)> walk = [&](const QMenu& menu,
                                                               const QString& submenu) {
    for (auto* action : menu.actions()) {
      if (action->isSeparator()) continue;
      if (auto* sub = action->menu()) {
        walk(*sub, action->text());
        continue;
      }
      nlohmann::ordered_json row;
      row["id"] = action->objectName().toStdString();
      row["label"] = action->text().toStdString();
      row["enabled"] = action->isEnabled();
      if (!submenu.isEmpty()) row["submenu"] = submenu.toStdString();
      items.push_back(std::move(row));
    }
  };
  walk(menu_->menu(), {});
  nlohmann::ordered_json out;
  out["tooltip"] = icon_->toolTip().toStdString();
  out["items"] = std::move(items);
  // One line per rebuild, appended, so a reader sees every menu in order.
  QFile file(QString::fromStdString(services_.dump_path->string()));
  // A file that cannot be opened costs only this line; the menu is already up to date.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  file.write(QByteArray::fromStdString(out.dump() + "\n"));
}

void TrayController::show_main_logged(const char* warning) {
  if (auto shown = services_.windows.show_main(); !shown) {
    kLog.warn(warning, {{"e", shown.error().debug()}});
  }
}

void TrayController::show_main_at_logged(std::string_view route, const char* warning) {
  if (auto shown = services_.windows.show_main_at(route); !shown) {
    kLog.warn(warning, {{"e", shown.error().debug()}});
  }
}

// The menu's callback passes the item's id here, so these strings must match the ids given to the
// items. An unknown id does nothing.
void TrayController::activate(const std::string& id) {
  if (id == "show_main") {
    show_main_logged("show main from tray failed");
  } else if (id == "settings") {
    show_main_at_logged("/profile/settings", "show main (for settings) from tray failed");
  } else if (id == "switch_node") {
    show_main_at_logged("/nodes", "show main (for switch node) from tray failed");
  } else if (id == "toggle_connect") {
    toggle_connect();
  } else if (id == "mode_proxy") {
    switch_mode(ProxyMode::SystemProxy);
  } else if (id == "mode_tun") {
    switch_mode(ProxyMode::Tun);
  } else if (id == "quit") {
    quit();
  } else if (id == kCopyProxyAddressId) {
    copy_proxy_address();
  }
}

void TrayController::copy_proxy_address() {
  const auto port = services_.state.snapshot().manual_proxy_port;
  if (!port) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(manual_proxy_address(*port)));
  kLog.info("tray: proxy address copied");
}

void TrayController::toggle_connect() {
  auto alive = alive_;
  auto& main = services_.main;
  auto& windows = services_.windows;
  const AppHandle& app = services_.app;
  // Called from the task on the async executor, so it posts the window work back to the main
  // thread. It captures the services it needs instead of this.
  std::function<void()> show_sign_in = [alive, &main, &windows, &app] {
    main.post([alive, &windows, &app] {
      if (!alive->load()) return;
      if (auto shown = windows.show_main(); shown) {
        // Sent only once the window is shown; otherwise the failure is logged.
        emit_navigate(app, "/auth/login");
      } else {
        kLog.warn("tray: show auth page failed", {{"e", shown.error().debug()}});
      }
    });
  };
  // What the click means, and its place among the connection requests, are
  // settled now, on the main thread in the order of the clicks.
  auto runtime = runtime_of(services_);
  const auto action = toggle_action(services_.state.snapshot().state);
  // Stays empty for ShowSignIn and Nothing, which ask nothing of the engine.
  std::optional<VpnRuntime::Ticket> ticket;
  if (runtime && action == ToggleAction::Connect) ticket = runtime->request_change();
  if (runtime && action == ToggleAction::Disconnect) ticket = runtime->request_stop();
  auto task = toggle_task(runtime, action, std::move(ticket), std::move(show_sign_in));
  // Detached, so nobody receives the outcome; toggle_task() logs a failed start itself.
  asio::co_spawn(services_.async.executor(), std::move(task), asio::detached);
}

void TrayController::switch_mode(ProxyMode target) {
  // Choosing the current mode again asks nothing and restarts nothing.
  if (services_.state.settings().mode == target) return;
  const auto question = mode_switch_question(target, services_.state.snapshot().state);
  auto alive = alive_;
  shell::show_message_dialog(
      {"切换模式", question, {"切换", "取消"}}, [this, alive, target](int answer) {
        // Answer 0 is the first button, the one that confirms. Any other answer leaves mode and
        // connection as they are.
        if (answer != 0 || !alive->load()) return;
        // The task calls this off the main thread, so it requests a rebuild instead of running
        // one.
        std::function<void()> rebuild = [this, alive] {
          if (alive->load()) request_rebuild();
        };
        auto runtime = runtime_of(services_);
        std::optional<VpnRuntime::Ticket> ticket;
        // Taken only after the user confirms, so an open dialog holds no place among the
        // connection requests.
        if (runtime) ticket = runtime->request_change();
        auto task = mode_switch_task(runtime, std::move(ticket), services_.state,
                                     services_.async.blocking_pool(), target, std::move(rebuild));
        asio::co_spawn(services_.async.executor(), std::move(task), asio::detached);
      });
}

// With a ready renderer the page is asked to show the prompt, and nothing quits here. If the
// renderer is not ready, or the window cannot be shown, the native dialog asks instead.
void TrayController::quit() {
  auto& flags = services_.state.window_flags();
  if (flags.renderer_ready.load()) {
    if (auto shown = services_.windows.show_main(); shown) {
      emit_event(services_.app, event::kQuitPrompt, payload::empty());
      return;
    } else {
      kLog.warn("tray quit: show main failed; using native prompt", {{"e", shown.error().debug()}});
    }
  }
  // Copied so that the dialog's callback does not depend on this controller.
  auto quit = services_.clean_quit;
  shell::show_message_dialog({"退出NorvelVPN",
                              "确定要退出NorvelVPN吗？退出前会自动断开连接并清理系统代理。",
                              {"退出", "取消"}},
                             [quit](int answer) {
                               // The function may be empty, and calling an empty std::function
                               // throws.
                               if (answer == 0 && quit) quit();
                             });
}

}  // namespace norvel::tray
