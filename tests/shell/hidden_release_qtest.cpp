#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QUrlQuery>
#include <QWidget>
#include <chrono>
#include <thread>
#include <vector>

#include "shell/app_url.hpp"
#include "support/temp_env.hpp"
#include "window/window_manager.hpp"

namespace norvel::window {
namespace {

using namespace std::chrono_literals;

// A page window without the web engine. Like the real one it is the widget
// itself; its page object's "url" is the address it was loaded with, or what
// a test sets as the page would after moving on.
class FakePageWindow final : public QWidget, public shell::PageWindow {
 public:
  FakePageWindow(std::string label, std::vector<QUrl>& loads)
      : label_(std::move(label)), loads_(loads) {}
  QWidget& widget() override { return *this; }
  const std::string& label() const override { return label_; }
  void set_close_hook(CloseHook hook) override { close_hook_ = std::move(hook); }
  void load(const QUrl& url) override {
    loads_.push_back(url);
    page_.setProperty("url", url);
  }
  QObject& page() override { return page_; }
  void on_load(std::function<void()>, std::function<void(bool)>) override {}
  void publish(const QString&, std::unique_ptr<QObject>) override {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (close_hook_ && close_hook_()) event->ignore();
  }

 private:
  CloseHook close_hook_;
  std::string label_;
  std::vector<QUrl>& loads_;
  QObject page_;
};

// Runs the event loop until `pred` holds or `limit` has passed.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

constexpr auto kDelay = 60ms;
constexpr auto kRetry = 20ms;
// Long enough for several delays: what has not happened by then does not.
constexpr auto kQuiet = 300ms;

// The window manager with fake page windows and short release delays.
struct Rig {
  testing::IsolatedHome home;
  AsyncRuntime async;
  AppState state;
  AppHandle app{nullptr, nullptr};
  shell::MainThread main;
  std::vector<QUrl> loads;
  bool page_waiting = false;
  int engine_releases = 0;
  std::unique_ptr<WindowManager> windows;

  explicit Rig(std::chrono::milliseconds renderer_watchdog = 1h) {
    windows = std::make_unique<WindowManager>(WindowServices{
        .state = state,
        .app = app,
        .async = async,
        .main = main,
        .create_window = [this](std::string label) -> Result<std::unique_ptr<shell::PageWindow>> {
          return std::unique_ptr<shell::PageWindow>(
              std::make_unique<FakePageWindow>(std::move(label), loads));
        },
        .attach_bridge = {},
        .adopt_menus = {},
        .clean_quit = {},
        .renderer_watchdog_delay = renderer_watchdog,
        .page_waiting = [this](shell::PageWindow&) { return page_waiting; },
        .release_web_engine = [this] { ++engine_releases; },
        .release_hidden_after = kDelay,
        .release_retry = kRetry,
    });
  }
  ~Rig() {
    windows.reset();
    async.shutdown();
  }

  // Shown as the program shows it: asked for, then the page reports.
  void show_main() {
    ASSERT_TRUE(windows->show_main());
    windows->did_load(kMainLabel);
    ASSERT_TRUE(windows->find(kMainLabel)->isVisible());
  }
  void page_moves_to(const QUrl& address) {
    auto* window = dynamic_cast<FakePageWindow*>(windows->find(kMainLabel));
    window->page().setProperty("url", address);
  }
  bool released() const { return windows->find(kMainLabel) == nullptr; }
};

QUrl url(const char* text) {
  return QUrl(QString::fromLatin1(text));
}

TEST(HiddenPageRelease, ReleasedOnlyAfterTheDelayWhileHiddenThenBuiltAgainAtItsAddress) {
  struct Case {
    const char* where;
    QUrl page_address;
    QUrl rebuilt_at;
  };
  const Case cases[] = {
      {"a route of the page", url("app://norvel/index.html?route=%2Fnodes"),
       url("app://norvel/index.html?route=%2Fnodes")},
      // Not one of the program's pages: the rebuilt window starts over.
      {"an address elsewhere", url("about:blank"), shell::app_url()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Rig rig;
    rig.show_main();
    rig.page_moves_to(c.page_address);
    EXPECT_FALSE(within(kQuiet, [&] { return rig.released(); })) << "released while shown";

    ASSERT_TRUE(rig.windows->hide_main_to_tray());
    ASSERT_TRUE(within(5s, [&] { return rig.released(); }));
    EXPECT_EQ(rig.engine_releases, 1);
    EXPECT_FALSE(rig.windows->exists(kMainLabel));
    EXPECT_FALSE(rig.state.window_flags().renderer_ready.load());

    rig.show_main();
    EXPECT_EQ(rig.loads.back(), c.rebuilt_at);
    // The new window is followed like the first one.
    ASSERT_TRUE(rig.windows->hide_main_to_tray());
    ASSERT_TRUE(within(5s, [&] { return rig.released(); }));
    EXPECT_EQ(rig.engine_releases, 2);
  }
}

TEST(HiddenPageRelease, ShownAgainBeforeTheDelayKeepsThePage) {
  Rig rig;
  rig.show_main();
  ASSERT_TRUE(rig.windows->hide_main_to_tray());
  ASSERT_TRUE(rig.windows->show_main());
  EXPECT_FALSE(within(kQuiet, [&] { return rig.released(); }));
  EXPECT_EQ(rig.loads.size(), 1u);
  EXPECT_EQ(rig.engine_releases, 0);
}

// While a call of the page is unanswered (an update download shows its
// progress there) or another window of the program is open, the page stays;
// it goes once that is over, the window still hidden.
TEST(HiddenPageRelease, WaitsWhileSomethingNeedsThePage) {
  {
    SCOPED_TRACE("a call of the page unanswered");
    Rig rig;
    rig.show_main();
    rig.page_waiting = true;
    ASSERT_TRUE(rig.windows->hide_main_to_tray());
    EXPECT_FALSE(within(kQuiet, [&] { return rig.released(); }));
    rig.page_waiting = false;
    EXPECT_TRUE(within(5s, [&] { return rig.released(); }));
    EXPECT_EQ(rig.engine_releases, 1);
  }
  {
    SCOPED_TRACE("the onboarding window open");
    Rig rig;
    rig.show_main();
    ASSERT_TRUE(rig.windows->open_onboarding());
    ASSERT_TRUE(rig.windows->hide_main_to_tray());
    EXPECT_FALSE(within(kQuiet, [&] { return rig.released(); }));
    EXPECT_EQ(rig.windows->request_close(kOnboardingLabel), std::nullopt);
    EXPECT_TRUE(within(5s, [&] { return rig.released(); }));
    EXPECT_EQ(rig.engine_releases, 1);
  }
}

// The renderer watchdog of the released window outlives it; the next window
// is not its business (it would report a renderer that never loaded).
TEST(HiddenPageRelease, TheReleasedWindowsRendererWatchdogStaysQuiet) {
  Rig rig(kQuiet);
  rig.show_main();
  ASSERT_TRUE(rig.windows->hide_main_to_tray());
  ASSERT_TRUE(within(5s, [&] { return rig.released(); }));
  EXPECT_FALSE(
      within(2 * kQuiet, [&] { return rig.state.window_flags().renderer_timeout_fired.load(); }));
}

TEST(HiddenPageRelease, ShowingAtARouteStartsAPageBeingBuiltThere) {
  Rig rig;
  ASSERT_TRUE(rig.windows->show_main_at("/profile/settings"));
  ASSERT_EQ(rig.loads.size(), 1u);
  EXPECT_EQ(QUrlQuery(rig.loads[0]).queryItemValue(shell::kRouteQueryItem, QUrl::FullyDecoded),
            QStringLiteral("/profile/settings"));
  EXPECT_TRUE(shell::is_app_url(rig.loads[0]));
  // A page already there is told to move, not built again.
  rig.windows->did_load(kMainLabel);
  ASSERT_TRUE(rig.windows->show_main_at("/nodes"));
  EXPECT_EQ(rig.loads.size(), 1u);
}

}  // namespace
}  // namespace norvel::window
