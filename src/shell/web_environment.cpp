#include "shell/web_environment.hpp"

#include <QByteArray>
#include <QtGlobal>
#include <filesystem>
#include <system_error>

namespace norvel::shell {

namespace {

#ifndef __APPLE__
bool only_thread_of_process() {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/self/task", error);
  if (error) return false;
  int threads = 0;
  for (const auto& task : tasks) {
    (void)task;
    if (++threads > 1) return false;
  }
  return threads == 1;
}
#endif

}  // namespace

bool prepare_web_engine_environment() {
#ifndef __APPLE__
  if (!only_thread_of_process()) return false;
  // Linux draws the pages in software (the web module picks the software
  // renderer): compositing on the GPU keeps the GL driver's compiler resident
  // in this process and a GPU thread busy, for a window that is mostly still.
  auto flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.contains("--disable-gpu")) {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --disable-gpu").trimmed());
  }
#endif
  return true;
}

}  // namespace norvel::shell
