// The loadable web module: everything of the program that touches the web
// engine, behind the interfaces of shell/web_module.hpp.
#include <QApplication>
#include <QObject>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEngineView>
#include <memory>

#include "shell/web_module.hpp"
#include "web/app_scheme.hpp"
#include "web/web_profile.hpp"
#include "web/web_window.hpp"

// Qt's own modules set the application-wide share context through this.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace norvel::web {

namespace {

// The engine hands its frames to the window's scene graph through the
// application-wide GL share context. Qt makes one at start-up only when the
// engine is linked into the program; loaded later, the engine would find none,
// so the module makes it before the first page.
class ShareContext {
 public:
  ShareContext() {
    if (QOpenGLContext::globalShareContext()) return;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    context_ = std::make_unique<QOpenGLContext>();
    context_->setFormat(QSurfaceFormat::defaultFormat());
    context_->create();
    qt_gl_set_global_share_context(context_.get());
  }
  ShareContext(const ShareContext&) = delete;
  ShareContext& operator=(const ShareContext&) = delete;
  ~ShareContext() {
    if (context_) qt_gl_set_global_share_context(nullptr);
  }

 private:
  std::unique_ptr<QOpenGLContext> context_;
};

QWebEnginePage::WebAction page_action(shell::EditAction action) {
  switch (action) {
    case shell::EditAction::Undo:
      return QWebEnginePage::Undo;
    case shell::EditAction::Redo:
      return QWebEnginePage::Redo;
    case shell::EditAction::Cut:
      return QWebEnginePage::Cut;
    case shell::EditAction::Copy:
      return QWebEnginePage::Copy;
    case shell::EditAction::Paste:
      return QWebEnginePage::Paste;
    case shell::EditAction::SelectAll:
      return QWebEnginePage::SelectAll;
  }
  return QWebEnginePage::NoWebAction;
}

// Linux draws the pages in software: compositing on the GPU keeps the GL
// driver's compiler (tens of MB) resident in this process and a GPU thread
// busy, for a window that is mostly still. Must run before the first page.
// The matching engine flag was put into the environment at start-up
// (prepare_web_engine_environment): threads run by now, so no write here.
void choose_renderer() {
#ifndef __APPLE__
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
#endif
}

class EngineModule final : public shell::WebModule {
 public:
  EngineModule(shell::WebModuleConfig config, shell::WebModuleHost& host)
      : host_(host),
        share_context_(),
        profile_(std::move(config.storage_dir), std::move(config.bridge_script)) {}

  std::unique_ptr<shell::PageWindow> create_window(std::string label) override {
    return std::make_unique<WebWindow>(profile_.get(), std::move(label), host_);
  }

  void release_profile() override { profile_.release(); }

  void trigger_edit_action(shell::EditAction action) override {
    for (auto* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget()) {
      if (auto* view = qobject_cast<QWebEngineView*>(widget)) {
        view->triggerPageAction(page_action(action));
        return;
      }
    }
  }

 private:
  shell::WebModuleHost& host_;
  ShareContext share_context_;
  WebProfile profile_;
};

}  // namespace

class WebModuleEntry final : public QObject, public shell::WebModuleFactory {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID NORVEL_WEB_MODULE_FACTORY_IID)
  Q_INTERFACES(norvel::shell::WebModuleFactory)

 public:
  std::unique_ptr<shell::WebModule> create(shell::WebModuleConfig config,
                                           shell::WebModuleHost& host) override {
    register_app_scheme();
    choose_renderer();
    return std::make_unique<EngineModule>(std::move(config), host);
  }
};

}  // namespace norvel::web

#include "web_module.moc"
