/*
 * A web view and its page that stay on the program's own addresses. The page refuses other
 * navigations and new windows, and sends console output to the log under the window's label. The
 * view keeps its title blank and lets a hook veto closing.
 */
#include "shell/web_window.hpp"

#include "boot_log/log.hpp"

namespace norvel::shell {

namespace {
const Logger kLog{"shell::web_window"};
const QColor kBackground(0x0B, 0x11, 0x20);
}  // namespace

bool navigation_allowed(const QUrl& url) {
  return is_app_url(url);
}

GuardedPage::GuardedPage(QWebEngineProfile* profile, std::string label, QObject* parent)
    : QWebEnginePage(profile, parent), label_(std::move(label)) {
  // The page and the window palette below share this colour, so no other background shows before
  // content is painted.
  setBackgroundColor(kBackground);
}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  // Frames inside a page are held to the same rule; is_main_frame only goes into the log.
  if (navigation_allowed(url)) return true;
  kLog.warn("navigation away from the program's pages refused",
            {{"label", label_},
             {"url", url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toStdString()},
             {"main_frame", is_main_frame}});
  return false;
}

QWebEnginePage* GuardedPage::createWindow(WebWindowType) {
  kLog.warn("page asked for a new window; refused", {{"label", label_}});
  // Null tells the engine that no window was made, so the request is dropped.
  return nullptr;
}

void GuardedPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                           const QString& message, int line,
                                           const QString& source) {
  const auto text = message.toStdString();
  const LogFields fields = {{"label", label_}, {"source", source.toStdString()}, {"line", line}};
  if (level == ErrorMessageLevel) {
    kLog.warn(text, fields);
  } else {
    kLog.debug(text, fields);
  }
}

WebWindow::WebWindow(QWebEngineProfile* profile, std::string label)
    : label_(std::move(label)), page_(new GuardedPage(profile, label_, this)) {
  setPage(page_);
  // Closing only hides the window; its owner decides when it is destroyed.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle(QString());
  // No text in the title bar: the page draws its own title strip.
  connect(this, &QWebEngineView::titleChanged, this, [this] { setWindowTitle(QString()); });
  auto palette = this->palette();
  palette.setColor(QPalette::Window, kBackground);
  setPalette(palette);
  setAutoFillBackground(true);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  // The hook returns true to keep the window open. Without a hook, the close is accepted.
  if (close_hook_ && close_hook_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace norvel::shell
