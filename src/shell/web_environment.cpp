#include "shell/web_environment.hpp"

#include <QByteArray>
#include <QtGlobal>

namespace norvel::shell {

void prepare_web_engine_environment() {
#ifndef __APPLE__
  // Linux draws the pages in software (the web module picks the software
  // renderer): compositing on the GPU keeps the GL driver's compiler resident
  // in this process and a GPU thread busy, for a window that is mostly still.
  auto flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.contains("--disable-gpu")) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --disable-gpu").trimmed());
  }
#endif
}

}  // namespace norvel::shell
