// The floor for the launch benchmark: a bare Qt WebEngine window of the main
// window's size that, like the program, stays hidden until its page has loaded.
#include <QApplication>
#include <QColor>
#include <QWebEnginePage>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1080, 720);
  view.page()->setBackgroundColor(QColor(0x0B, 0x11, 0x20));
  QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&view](bool) { view.show(); });
  view.setHtml(
      QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title></title>"
                     "</head><body style=\"background:#0B1120;color:#fff\">"
                     "<p>bare</p></body></html>"));
  return QApplication::exec();
}
