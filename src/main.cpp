// Process entry: logging first, then settings and the shared state, then the
// Qt event loop on this (the main) thread.
#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "boot_log/log.hpp"
#include "core/crash_recovery.hpp"
#include "core/sidecar.hpp"
#include "persistence/config_file.hpp"
#include "platform/system_proxy.hpp"
#include "state/app_state.hpp"

namespace {
const norvel::Logger kLog{"lib"};

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

norvel::AppSettings startup_settings() {
  auto loaded = norvel::load_settings();
  if (loaded) return *loaded;
  kLog.warn("AppSettings load failed; using defaults", {{"e", loaded.error().debug()}});
  return {};
}
}  // namespace

int main(int argc, char** argv) {
  auto logging = norvel::install_logging();
  norvel::diag_line("run_entered");
  if (auto dir = norvel::log_dir()) norvel::diag_line("log_dir=" + dir->string());
  norvel::reset_boot_log();
  norvel::boot_mark("run_entered");

  QApplication app(argc, argv);
  QApplication::setApplicationName("NorvelVPN");
  QApplication::setQuitOnLastWindowClosed(false);

  norvel::AppState state(startup_settings());
  // The engine ships in binaries/ beside the executable.
  const auto engine = norvel::engine_program(
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()));
  const auto system_proxy = norvel::platform::make_system_proxy();
  norvel::recover_after_crash(engine, *system_proxy);
  state.window_flags().silent_startup = has_flag(argc, argv, "--silent");
  kLog.info("started",
            {{"version", NORVEL_VERSION}, {"silent", state.window_flags().silent_startup.load()}});

  // Ends the loop cleanly on SIGINT/SIGTERM so the log is flushed.
  for (int sig : {SIGINT, SIGTERM}) {
    std::signal(sig, [](int) {
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
  }
  int status = QApplication::exec();
  kLog.info("exiting", {{"status", status}});
  return status;
}
