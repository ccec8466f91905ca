/*
 * Shows one page in a top-level web view and passes its events to the host under the window's
 * label. GuardedPage puts navigations to shell::navigation_allowed and reports refusals and
 * console messages; WebWindow owns that page, offers objects to it over a web channel and lets a
 * close hook veto closing.
 */
#include "web/web_window.hpp"

#include <QWebChannel>
#include <QWebEngineScript>

#include "shell/app_url.hpp"

namespace norvel::web {

namespace {
const QColor kBackground(0x0B, 0x11, 0x20);
}  // namespace

GuardedPage::GuardedPage(QWebEngineProfile* profile, std::string label, shell::WebModuleHost& host,
                         QObject* parent)
    : QWebEnginePage(profile, parent), label_(std::move(label)), host_(host) {
  setBackgroundColor(kBackground);
}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (shell::navigation_allowed(url)) return true;
  host_.navigation_refused(label_, url, is_main_frame);
  return false;
}

QWebEnginePage* GuardedPage::createWindow(WebWindowType) {
  host_.new_window_refused(label_);
  // Null tells the engine that no window was opened for the request.
  return nullptr;
}

void GuardedPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                           const QString& message, int line,
                                           const QString& source) {
  host_.console_message(label_, level == ErrorMessageLevel, message, line, source);
}

// label_ is initialised before page_, so the page gets the member and not the moved-from
// parameter.
WebWindow::WebWindow(QWebEngineProfile* profile, std::string label, shell::WebModuleHost& host)
    : label_(std::move(label)), page_(new GuardedPage(profile, label_, host, this)) {
  setPage(page_);
  // Closing merely hides the widget; its lifetime stays with whoever owns the object.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle(QString());
  // No text in the title bar: the page draws its own title strip.
  connect(this, &QWebEngineView::titleChanged, this, [this] { setWindowTitle(QString()); });
  auto palette = this->palette();
  palette.setColor(QPalette::Window, kBackground);
  setPalette(palette);
  setAutoFillBackground(true);
}

void WebWindow::on_load(std::function<void()> started, std::function<void(bool)> finished) {
  // With the page as context object, both connections end when the page is destroyed.
  connect(page_, &QWebEnginePage::loadStarted, page_, std::move(started));
  connect(page_, &QWebEnginePage::loadFinished, page_, std::move(finished));
}

void WebWindow::publish(const QString& name, std::unique_ptr<QObject> object) {
  auto* channel = page_->webChannel();
  if (!channel) {
    auto owned = std::make_unique<QWebChannel>(page_);
    channel = owned.release();  // a child of the page from here
    // The main world is also where WebProfile injects the bridge script, so that script can reach
    // the channel's transport.
    page_->setWebChannel(channel, QWebEngineScript::MainWorld);
  }
  // The page takes ownership before the smart pointer lets go, and the object lives as long as the
  // page.
  object->setParent(page_);
  channel->registerObject(name, object.release());
}

void WebWindow::closeEvent(QCloseEvent* event) {
  // A hook that returns true keeps the window open, and QWidget::close() then returns false to its
  // caller.
  if (close_hook_ && close_hook_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace norvel::web
