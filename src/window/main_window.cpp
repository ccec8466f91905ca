/*
 * Creates, shows, hides and releases the program's web windows. The main window stays hidden until
 * its page reports through did_load; a show_main before that only records the wish in the window
 * flags, and a watchdog handles a page that does not report in time. Once the main window has been
 * hidden for a while its page is released and its address kept, so that the next show_main
 * rebuilds it there. windows_ owns the windows, while labels_ repeats their names under a mutex
 * for exists().
 */
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrlQuery>
#include <QVariant>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "boot_log/log.hpp"
#include "ipc/events.hpp"
#include "shell/app_url.hpp"
#include "shell/dialogs.hpp"
#include "window/clean_quit.hpp"
#include "window/title_bar.hpp"
#include "window/window_manager.hpp"

namespace norvel::window {

namespace asio = boost::asio;

namespace {

const Logger kLog{"window::main_window"};

// Works on the frame, so the decorations count towards the centre, and on the available area,
// which leaves out panels and docks. Without a screen the window stays where it is.
void center_on_primary(QWidget& window) {
  auto* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  auto frame = window.frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}

void show_and_focus(QWidget& window) {
  // show() alone would leave a minimised window minimised.
  if (window.isMinimized()) window.showNormal();
  window.show();
  window.raise();
  window.activateWindow();
}

// `then` is taken by value because the coroutine outlives its caller's scope. It runs on the
// coroutine's executor, so work for the main thread has to be posted there by `then` itself.
asio::awaitable<void> wait_then(std::chrono::milliseconds delay, std::function<void()> then) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  then();
}

}  // namespace

// One short side is enough: a window of full width but one pixel under kMainMinHeight is repaired.
bool needs_size_repair(int logical_width, int logical_height) {
  return logical_width < kMainMinWidth || logical_height < kMainMinHeight;
}

// Claims the timeout only if someone is waiting for the window: page not ready, no silent start,
// and showing wanted. The claim comes last, so a watchdog with nothing to report does not use it
// up.
bool renderer_watchdog_claims(WindowFlags& flags) {
  if (flags.renderer_ready.load() || flags.silent_startup.load() ||
      !flags.should_show_main.load()) {
    return false;
  }
  return flags.claim_renderer_timeout();
}

// The delays are read from the member, as the parameter has been moved from by then; services_
// must stay initialised before hidden_release_.
WindowManager::WindowManager(WindowServices services)
    : services_(std::move(services)),
      hidden_release_(std::make_unique<HiddenPageRelease>(
          services_.release_hidden_after, services_.release_retry,
          HiddenPageRelease::Hooks{.page_in_use = [this] { return main_page_in_use(); },
                                   .release = [this] { release_main_page(); }})) {}

WindowManager::~WindowManager() {
  // Watchdog tasks may still be queued for the main thread. They hold their own copy of this
  // flag's pointer and read it before they touch the manager.
  alive_->store(false);
  destroy_all();
}

// Asks labels_ and not windows_, which is used without a lock.
bool WindowManager::exists(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return labels_.count(label) > 0;
}

QWidget* WindowManager::find(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second->widget();
}

Result<shell::PageWindow*> WindowManager::add_window(std::string_view label) {
  // The window is named, whatever failed beneath it (the web module's loader).
  const auto failed = "create " + std::string(label) + " window: ";
  if (!services_.create_window) {
    return fail(AppError::internal(failed + "no web windows in this process"));
  }
  auto created = services_.create_window(std::string(label));
  if (!created) return fail(AppError::internal(failed + created.error().message()));
  auto* added = created->get();
  // The bridge is attached before the caller loads an address, so its objects are there when the
  // page starts.
  if (services_.attach_bridge) services_.attach_bridge(*added);
  if (services_.adopt_menus) services_.adopt_menus(added->widget());
  // The label must be free: emplace keeps an existing entry, and the new window would be destroyed
  // with `added` still pointing at it.
  windows_.emplace(std::string(label), std::move(*created));
  std::lock_guard lock(labels_mutex_);
  labels_.emplace(label);
  return added;
}

void WindowManager::forget_window(const std::string& label) {
  {
    // The name goes first, so exists() already answers false while the widget waits for its
    // deletion.
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  // Not inside the window's own event handler: delete once it has returned.
  auto window = std::move(found->second);
  // The window was moved out beforehand because erasing the entry would otherwise delete it on the
  // spot.
  windows_.erase(found);
  auto& widget = window->widget();
  widget.hide();
  // The widget is the window object itself; Qt deletes it from here.
  static_cast<void>(window.release());
  widget.deleteLater();
}

void WindowManager::destroy_all() {
  {
    std::lock_guard lock(labels_mutex_);
    labels_.clear();
  }
  windows_.clear();
}

Status WindowManager::create_main_window() {
  auto& flags = services_.state.window_flags();
  flags.renderer_ready = false;
  flags.renderer_timeout_fired = false;
  if (find(kMainLabel)) return {};
  auto added = add_window(kMainLabel);
  if (!added) return fail(added.error());
  // Creation and release both raise this number, so a watchdog started for an earlier window no
  // longer matches.
  ++main_generation_;
  auto& page_window = **added;
  auto& window = page_window.widget();
  window.setMinimumSize(kMainMinWidth, kMainMinHeight);
  window.setMaximumSize(kMainMaxWidth, kMainMaxHeight);
  window.resize(kMainWidth, kMainHeight);
  window.setWindowIcon(QGuiApplication::windowIcon());
  use_transparent_title_bar(window);
  center_on_primary(window);
  page_window.set_close_hook([this] { return on_main_close_request(); });
  auto* page = &page_window.page();
  // Reads the address when called, so each log line shows where the page is at that moment. Going
  // through the property keeps web engine types out of this code.
  auto page_url = [page] { return page->property("url").toUrl().toString().toStdString(); };
  page_window.on_load([page_url] { diag_line("main page_load started url=" + page_url()); },
                      [this, page_url](bool) {
                        const auto url = page_url();
                        diag_line("main page_load finished url=" + url);
                        // A finished load does not mean a ready page: only did_load sets the flag
                        // that allows showing the window.
                        if (!services_.state.window_flags().renderer_ready.load()) {
                          kLog.debug(
                              "main page finished but renderer has not called window_did_load "
                              "yet",
                              {{"url", url}});
                        }
                      });
  // Set by show_main_at or release_main_page and used for one load; a later window starts at the
  // default page unless it is set again.
  page_window.load(main_start_url_.value_or(shell::app_url()));
  main_start_url_.reset();
  hidden_release_->watch(window);
  spawn_renderer_watchdog();
  return {};
}

Status WindowManager::show_main() {
  auto& flags = services_.state.window_flags();
  flags.should_show_main = true;
  // Somebody asked for the window: a silent start no longer holds it back.
  flags.silent_startup = false;
  if (!find(kMainLabel)) {
    if (auto created = create_main_window(); !created) return created;
  }
  auto* window = find(kMainLabel);
  // should_show_main is already set, so did_load will show the window once the page reports.
  if (!flags.renderer_ready.load()) {
    window->hide();
    // Needed for a window built earlier: its first watchdog may have run out during a silent
    // start, when nobody was waiting for it.
    spawn_renderer_watchdog();
    kLog.info("main window requested before renderer ready; keeping hidden");
    return {};
  }
  window->setMinimumSize(kMainMinWidth, kMainMinHeight);
  window->setMaximumSize(kMainMaxWidth, kMainMaxHeight);
  repair_main_size(*window);
  show_and_focus(*window);
  settle_login_window();
  kLog.info("main window shown");
  return {};
}

Status WindowManager::show_main_at(std::string_view route) {
  // Looked up before show_main, which may build the window. A route given here replaces the
  // address remembered at the last release.
  const bool built = find(kMainLabel) != nullptr;
  if (!built) main_start_url_ = shell::app_url_at_route(route);
  if (auto shown = show_main(); !shown) return shown;
  // A page already there hears this; one being built starts at the route.
  if (built) emit_navigate(services_.app, route);
  return {};
}

bool WindowManager::main_page_in_use() {
  // Other windows share the web engine, and the onboarding window is shown
  // over the main page.
  if (windows_.size() > 1) return true;
  // Without a main window or a page_waiting hook the answer is no, and the page may be released.
  auto found = windows_.find(kMainLabel);
  return found != windows_.end() && services_.page_waiting &&
         services_.page_waiting(*found->second);
}

void WindowManager::release_main_page() {
  auto found = windows_.find(kMainLabel);
  if (found == windows_.end()) return;
  // Must be read while the page still exists; the copy serves both the next start and the log line
  // below.
  const auto address = found->second->page().property("url").toUrl();
  // The page says where it is in its own address; anything but one of the
  // program's pages starts over at the start page.
  main_start_url_ = shell::is_app_url(address) ? std::optional(address) : std::nullopt;
  auto& flags = services_.state.window_flags();
  // The next page has to report for itself; with the old flag left set, show_main would show it
  // before it is ready.
  flags.renderer_ready = false;
  flags.renderer_timeout_fired = false;
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(std::string(kMainLabel));
  }
  // Called from a timer, never from inside the window's own handlers: the
  // window, its page and the page's bridge go at once.
  ++main_generation_;
  // Taken out of the map before it is destroyed, so a lookup during its destruction does not find
  // a half-destroyed window.
  auto released = std::move(found->second);
  windows_.erase(found);
  released.reset();
  auto route = QUrlQuery(address).queryItemValue(shell::kRouteQueryItem, QUrl::FullyDecoded);
  // The page's own text: it cannot start a line of the log.
  for (auto& c : route) {
    if (c.category() == QChar::Other_Control) c = u'?';
  }
  diag_line("main page_released route=" + route.toStdString());
  kLog.info("hidden main window released its page", {{"route", route.toStdString()}});
  // The engine's profile may go only when no page is left on it, hence the check for remaining
  // windows.
  if (windows_.empty() && services_.release_web_engine) services_.release_web_engine();
}

void WindowManager::repair_main_size(QWidget& window) {
  const auto size = window.size();
  if (!needs_size_repair(size.width(), size.height())) return;
  kLog.warn("main window size below minimum; restoring default size",
            {{"width", size.width()}, {"height", size.height()}});
  window.resize(kMainWidth, kMainHeight);
  center_on_primary(window);
}

// Runs after the main window was shown: a login window is dropped then, and the window stack event
// is sent either way.
void WindowManager::settle_login_window() {
  if (find(kLoginLabel)) {
    forget_window(std::string(kLoginLabel));
    emit_window_stack(services_.app, false, std::nullopt);
  } else {
    emit_window_stack(services_.app);
  }
}

// Called when a page reports that it is up. The main page is marked ready even if the window stays
// hidden, so a later show_main can show it at once.
void WindowManager::did_load(std::string_view label) {
  auto& flags = services_.state.window_flags();
  const bool is_main = label == kMainLabel;
  if (is_main) {
    flags.renderer_ready = true;
    flags.renderer_timeout_fired = false;
    diag_line("main renderer ready");
  }
  auto* window = find(label);
  // A window already on screen is left alone, so a page that reports again neither takes the focus
  // nor opens onboarding a second time.
  if (!window || window->isVisible()) return;
  if (is_main && flags.silent_startup.load()) {
    kLog.debug("window_did_load: main + silent_startup; not showing");
    return;
  }
  if (is_main && !flags.should_show_main.load()) {
    kLog.debug("window_did_load: main + should_show_main=false; not showing");
    return;
  }
  if (is_main) repair_main_size(*window);
  show_and_focus(*window);
  if (!is_main) return;
  settle_login_window();
  // Onboarding needs a token and opens over the main window; if it fails, the main window simply
  // stays.
  if (services_.state.token() && !services_.state.settings().onboarding_completed) {
    kLog.info("main window shown; opening onboarding");
    if (auto opened = open_onboarding(); !opened) {
      kLog.warn("failed to open onboarding after main show", {{"e", opened.error().debug()}});
    }
  }
}

// The delay runs on the asynchronous executor, and the check is then posted to the main thread. A
// watchdog started at generation 3 does nothing once a release has made it 4.
void WindowManager::spawn_renderer_watchdog() {
  auto alive = alive_;
  // Captured by itself, because the manager may be gone when the delay ends and services_ could
  // not be read through `this`. For the same reason alive is tested before main_generation_.
  auto& main = services_.main;
  // A watchdog of a main window since released has nothing left to watch.
  std::function<void()> then = [this, alive, &main, generation = main_generation_] {
    main.post([this, alive, generation] {
      if (alive->load() && generation == main_generation_) on_renderer_watchdog();
    });
  };
  auto task = wait_then(services_.renderer_watchdog_delay, std::move(then));
  asio::co_spawn(services_.async.executor(), std::move(task), asio::detached);
}

void WindowManager::on_renderer_watchdog() {
  // Judged by the flags as they are now: a page that became ready during the delay ends the matter
  // here.
  if (!renderer_watchdog_claims(services_.state.window_flags())) return;
  diag_line("main load failed reason=renderer_ready_timeout");
  kLog.warn("main renderer did not become ready", {{"reason", "renderer_ready_timeout"}});
  if (auto* window = find(kMainLabel)) window->hide();
  // Copied for the dialog, whose answer may come after the manager is gone.
  auto quit = services_.clean_quit;
  shell::show_message_dialog(
      {kRendererTimeoutTitle, kRendererTimeoutText, {kRendererTimeoutQuit, kRendererTimeoutLater}},
      [quit](int answer) {
        // Answers count from the first button, so 0 is kRendererTimeoutQuit.
        if (answer == 0 && quit) quit();
      });
}

bool WindowManager::on_main_close_request() {
  switch (close_action(services_.state.settings())) {
    case CloseAction::Prompt:
      // The choice is left to the receiver of the event; the window stays open meanwhile.
      emit_event(services_.app, event::kClosePrompt, payload::empty());
      break;
    case CloseAction::Quit:
      if (services_.clean_quit) services_.clean_quit();
      break;
    case CloseAction::HideToTray:
      if (auto hidden = hide_main_to_tray(); !hidden) {
        kLog.warn("hide main to tray on close failed", {{"e", hidden.error().debug()}});
      }
      break;
  }
  return true;  // the main window itself is never closed by the user
}

Status WindowManager::hide_main_to_tray() {
  auto* window = find(kMainLabel);
  if (!window) return {};
  // Full screen is left first and the window hidden kFullScreenHideDelay later, so success is
  // returned before it is hidden. The timer is dropped if the window is destroyed in between.
  if (window->isFullScreen()) {
    window->showNormal();
    QPointer<QWidget> later(window);
    QTimer::singleShot(kFullScreenHideDelay, window, [later] {
      if (later) later->hide();
    });
    return {};
  }
  window->hide();
  return {};
}

// Returns a message only when the window's close handler turned the request down; a label without
// a window counts as closed.
std::optional<std::string> WindowManager::request_close(std::string_view label) {
  auto* window = find(label);
  if (!window) return std::nullopt;
  if (!window->close()) return std::string("the window refused to close");
  return std::nullopt;
}

void WindowManager::focus_existing_window() {
  // The first visible window in this order gets the focus, so onboarding goes before the main
  // window it covers.
  for (auto label : {kOnboardingLabel, kLoginLabel, kMainLabel}) {
    auto* window = find(label);
    if (!window || !window->isVisible()) continue;
    // A visible main window without a ready page is hidden again; the code below then turns to the
    // login window or to show_main, which waits for the page.
    if (label == kMainLabel && !services_.state.window_flags().renderer_ready.load()) {
      window->hide();
      break;
    }
    show_and_focus(*window);
    return;
  }
  if (auto* login = find(kLoginLabel)) {
    show_and_focus(*login);
    return;
  }
  // Read before show_main can create the window; it only selects the wording of the warning.
  const bool had_main = find(kMainLabel) != nullptr;
  if (auto shown = show_main(); !shown) {
    kLog.warn(had_main ? "failed to focus existing main on second-instance fallback"
                       : "failed to focus main on second-instance fallback",
              {{"e", shown.error().debug()}});
  }
}

}  // namespace norvel::window
