#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/async_mutex.hpp"
#include "async/blocking.hpp"
#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "core/connection/runtime.hpp"
#include "core/connection/tcp_probe.hpp"
#include "core/subscription/subscription.hpp"
#include "core/updater/updater.hpp"
#include "ipc/app_handle.hpp"
#include "persistence/keyring.hpp"
#include "persistence/settings.hpp"
#include "platform/launch_at_login.hpp"
#include "platform/process_run.hpp"
#include "platform/url_opener.hpp"
#include "state/app_error.hpp"
#include "state/app_state.hpp"

namespace norvel::commands {

using Json = nlohmann::ordered_json;

// Where the privileged helper's file would be; it is looked up, never written.
#ifdef __APPLE__
inline constexpr const char* kHelperMarker =
    "/Library/LaunchDaemons/com.norvel.desktop.helper.plist";
#else
inline constexpr const char* kHelperMarker =
    "/etc/systemd/system/com.norvel.desktop.helper.service";
#endif

// Everything a command may reach: the shared objects and the platform
// services behind it. Built once at start-up and shared by every task.
struct CommandServices {
  AsyncRuntime& async;
  AppState& state;
  const AppHandle& app;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login;
  std::shared_ptr<platform::UrlOpener> url_opener;
  // The connection engine; null in tests that never connect.
  std::shared_ptr<VpnRuntime> runtime = {};
  // Stops a running connection (engine and system proxy) and waits for it.
  // Sign-out runs it first; the connection engine provides it.
  std::function<boost::asio::awaitable<void>()> stop_connection;
  SubscriptionFetchOptions subscription = {};
  // How the node commands measure a node; a TCP probe with its lookups on
  // the runtime's lookup pool unless given.
  DelayProbe delay_probe = {};
  std::filesystem::path helper_marker = kHelperMarker;
  std::chrono::milliseconds window_call_limit = limits::kWindowCall;
  // Service bases, mirror limits and the installer launcher of the updater.
  UpdaterOptions updater = {};
};

// The services with what the commands share among themselves.
struct CommandContext {
  explicit CommandContext(CommandServices s)
      : services(std::move(s)),
        account_lock(services.async.executor()),
        updater(services.async, services.app, services.url_opener, services.updater) {
    if (!services.delay_probe) {
      services.delay_probe = tcp_delay_probe({services.async.lookup_pool()});
    }
  }

  CommandServices services;
  // Sign-in and sign-out run one at a time, each from start to end.
  AsyncMutex account_lock;
  // Holds the one-install-at-a-time state of the update commands.
  Updater updater;
};

// The arguments of one call, read and converted by the command's schema
// before its body runs; a getter for a key the schema does not declare with
// that type is a programming error.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, AppSettings, UpdateInfo>;

  void set(std::string_view key, Value value) { values_[std::string(key)] = std::move(value); }

  const std::string& text(std::string_view key) const { return std::get<std::string>(at(key)); }
  std::optional<std::string> optional_text(std::string_view key) const {
    const auto& value = at(key);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return std::get<std::string>(value);
  }
  bool flag(std::string_view key) const { return std::get<bool>(at(key)); }
  const AppSettings& settings(std::string_view key) const { return std::get<AppSettings>(at(key)); }
  const UpdateInfo& update_info(std::string_view key) const {
    return std::get<UpdateInfo>(at(key));
  }

 private:
  const Value& at(std::string_view key) const { return values_.find(key)->second; }

  std::map<std::string, Value, std::less<>> values_;
};

// What a command body gets: the services and the label of the window whose
// page made the call.
struct CommandEnv {
  std::shared_ptr<CommandContext> context;
  std::string window;
  // For a command that changes the connection: its place in the runtime's
  // line, taken when the call arrived, so calls take effect in the order
  // they were made whatever worker runs them.
  std::shared_ptr<VpnRuntime::Ticket> ticket = {};

  CommandServices& services() const { return context->services; }
  // The call's place in the line (a fresh one when it has none).
  VpnRuntime::Ticket take_ticket(VpnRuntime& runtime) const {
    if (ticket && ticket->place.valid()) return std::move(*ticket);
    return runtime.request_change();
  }
};

inline Json null_result() {
  return Json(nullptr);
}

// Runs blocking `fn` (returning a Result or a Status) on the blocking pool.
// The limit passing first, or an exception escaping `fn`, is an Internal
// error naming `what`; the late call runs to its end unobserved.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(CommandServices& services,
                                                             std::string what, F fn,
                                                             std::chrono::milliseconds limit) {
  auto outcome = co_await blocking(services.async.blocking_pool(), std::move(fn), limit);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().kind == BlockingError::Kind::TimedOut) {
    co_return fail(
        AppError::internal(what + ": no answer within " + platform::describe_limit(limit)));
  }
  co_return fail(AppError::internal(what + ": " + outcome.error().detail));
}

// A window operation, carried out by the shell on the main thread while this
// task's call waits on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F, WindowHost&>> window_call(CommandServices& services,
                                                                         std::string what, F fn) {
  auto host = services.app.windows();
  if (!host) co_return fail(AppError::internal(what + ": no window host"));
  auto call = [host, fn = std::move(fn)] { return fn(*host); };
  auto task = run_blocking(services, std::move(what), std::move(call), services.window_call_limit);
  co_return co_await std::move(task);
}

}  // namespace norvel::commands
