// Process entry: the single-instance check first (a second launch hands its
// arguments over and ends before touching any file), then logging, settings,
// the repair of a crashed run, the setup hook and the Qt event loop on this
// (the main) thread.
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <filesystem>
#include <string>
#include <vector>

#include "boot_log/log.hpp"
#include "core/connection/crash_recovery.hpp"
#include "core/engine/sidecar.hpp"
#include "lib/application.hpp"
#include "lib/launch_args.hpp"
#include "lib/single_instance.hpp"
#include "lib/test_switches.hpp"
#include "persistence/config_file.hpp"
#include "platform/system_proxy.hpp"
#include "shell/web_environment.hpp"

namespace {
const norvel::Logger kLog{"lib"};

norvel::AppSettings startup_settings() {
  auto loaded = norvel::load_settings();
  if (loaded) return *loaded;
  kLog.warn("AppSettings load failed; using defaults", {{"e", loaded.error().debug()}});
  return {};
}

// Where binaries/ and geo/ live: beside the executable (installed on Linux:
// /usr/lib/norvel-desktop, reached through /proc/self/exe even when started
// through the link in /usr/bin), in the bundle's Resources on macOS.
norvel::Result<std::filesystem::path> resource_dir(const norvel::lib::TestSwitches& switches) {
  if (switches.resource_dir) return *switches.resource_dir;
  const auto dir = QCoreApplication::applicationDirPath();
  if (dir.isEmpty()) return norvel::fail(norvel::AppError::io("application directory unknown"));
#ifdef __APPLE__
  return (std::filesystem::path(dir.toStdString()) / "../Resources").lexically_normal();
#else
  return std::filesystem::path(dir.toStdString());
#endif
}
}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists.
  const bool web_environment_ready = norvel::shell::prepare_web_engine_environment();
  std::vector<std::string> args(argv, argv + argc);
  QApplication app(argc, argv);
  QApplication::setApplicationName("NorvelVPN");
  QApplication::setOrganizationDomain("norvel.com");
  QApplication::setDesktopFileName("com.norvel.desktop");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/shell/tray.png")));

  norvel::lib::SingleInstance instance(norvel::lib::instance_socket_path());
  const auto role = instance.claim({args, QDir::currentPath().toStdString()});
  if (role == norvel::lib::SingleInstance::Role::HandedOver) return 0;

  auto logging = norvel::install_logging();
  norvel::diag_line("run_entered");
  if (auto dir = norvel::log_dir()) norvel::diag_line("log_dir=" + dir->string());
  norvel::reset_boot_log();
  norvel::boot_mark("run_entered");
  norvel::boot_mark("splash_show");
  if (instance.listen_error()) {
    kLog.warn("single-instance listen failed", {{"e", *instance.listen_error()}});
  }
  if (!web_environment_ready) {
    kLog.warn("web engine flags not written: the process already had other threads");
  }

  const auto switches = norvel::lib::read_test_switches();
  auto settings = startup_settings();
  const auto engine = norvel::engine_program(resource_dir(switches));
  const auto system_proxy = norvel::platform::make_system_proxy();
  // Before the engine object exists: what a crashed run left is put right.
  norvel::recover_after_crash(engine, *system_proxy);

  int status = 0;
  {
    norvel::lib::Application application(
        {std::move(settings), args, engine, system_proxy, switches});
    instance.on_handover([&application](norvel::lib::Handover handover) {
      application.on_second_instance(handover);
    });
    application.setup();
    status = QApplication::exec();
    kLog.info("exiting", {{"status", status}});
    // The run is over: a launch from now on starts afresh, and nothing still
    // running holds the exit for long.
    instance.close();
    application.shutdown(status);
  }
  return status;
}
