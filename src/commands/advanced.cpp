/*
 * Answers commands about the cached subscription file and the running engine. profile_snapshot
 * reads only the disk and works without an engine; the others need one and fail with
 * core_not_running when there is no runtime. Disk work goes through run_blocking and is awaited,
 * while engine requests are awaited on a MihomoApi. Errors are passed on to the caller as they
 * come, except a failed node selection after a reload, which is only logged.
 */
#include "commands/advanced.hpp"

#include <chrono>
#include <cstdint>

#include "boot_log/log.hpp"
#include "core/engine/engine_profile_reload.hpp"
#include "core/profile/selector_group.hpp"

namespace norvel::commands::advanced {

namespace asio = boost::asio;

namespace {

const Logger kLog{"commands::advanced"};

// For an absent file only the path is filled in; the defaults stand for the rest. A modified_ms of
// 0 also means the time could not be read.
struct FileFacts {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool exists = false;
};

Result<FileFacts> subscription_facts() {
  auto path = subscription_path();
  if (!path) return fail(path.error());
  FileFacts facts;
  facts.path = path->string();
  std::error_code ec;
  // A file that is missing, or whose existence cannot be determined, is reported as absent and not
  // as a failure.
  if (!std::filesystem::exists(*path, ec) || ec) return facts;
  // From here the file was seen to exist, so a size that cannot be read, say because it was just
  // removed, is an error.
  auto size = std::filesystem::file_size(*path, ec);
  if (ec) return fail(AppError::io(ec.message()));
  facts.size = size;
  facts.exists = true;
  auto written = std::filesystem::last_write_time(*path, ec);
  if (!ec) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    // The field is unsigned: a time before the epoch, such as -5 ms, would wrap to
    // 18446744073709551611, so it stays 0.
    if (since_epoch.count() > 0)
      facts.modified_ms = static_cast<std::uint64_t>(since_epoch.count());
  }
  return facts;
}

Result<MihomoApi> engine_api(const CommandServices& services) {
  if (!services.runtime) return fail(AppError::core_not_running());
  return services.runtime->current_api();
}

// Exact and case-sensitive: "rules" passes, "Rules" does not. Both provider commands call it
// before they look for an engine, so a bad kind gives the same error whether or not one runs.
Status check_providers_kind(const std::string& kind) {
  if (kind != "proxies" && kind != "rules") {
    return fail(AppError::internal("invalid providers kind: " + kind));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Result<Json>> profile_snapshot(CommandEnv env, Args) {
  auto look = run_blocking(env.services(), "profile snapshot", subscription_facts,
                           limits::kBlockingPlatformStep);
  auto facts = co_await std::move(look);
  if (!facts) co_return fail(facts.error());
  Json out;
  out["path"] = facts->path;
  out["sizeBytes"] = facts->size;
  out["modifiedAtMs"] = facts->modified_ms;
  out["exists"] = facts->exists;
  co_return out;
}

asio::awaitable<Result<Json>> profile_reload(CommandEnv env, Args) {
  auto& services = env.services();
  // This engine is kept for the whole command, so the file rewritten and the process told to
  // reload belong together even if the runtime's current engine changes during an await.
  SidecarPtr engine = services.runtime ? services.runtime->current_engine() : nullptr;
  if (!engine) co_return fail(AppError::core_not_running());
  // Copied out before the blocking step, which then works on its own values and does not read the
  // shared settings.
  const std::string log_level(to_string(services.state.settings().log_level));
  auto rewrite = run_blocking(
      services, "profile reload",
      [engine, log_level]() -> Status {
        auto subscription = subscription_path();
        if (!subscription) return fail(subscription.error());
        return rewrite_engine_profile(*engine, *subscription, log_level);
      },
      limits::kBlockingPlatformStep);
  // The engine is told to load the file at config_path, so a failed rewrite must end the command
  // before the reload.
  if (auto written = co_await std::move(rewrite); !written) co_return fail(written.error());

  const MihomoApi api(engine->ctl_port(), engine->secret());
  std::string profile_file = engine->config_path().string();
  if (auto reloaded = co_await api.reload_configs(std::move(profile_file)); !reloaded) {
    co_return fail(reloaded.error());
  }
  // The reload starts the selector group at its first member; the node the
  // user is shown stays the one the traffic takes.
  if (auto node = services.state.snapshot().current_node) {
    const std::string group(kSelectorGroup);
    auto selected = co_await api.select(group, *node);
    // The new configuration is already in force at this point, so a failed selection is logged and
    // the command still reports success.
    if (!selected) {
      kLog.warn("profile reload: reselect node failed",
                {{"node", *node}, {"e", selected.error().debug()}});
    }
  }
  co_return null_result();
}

asio::awaitable<Result<Json>> core_runtime_config(CommandEnv env, Args) {
  auto api = engine_api(env.services());
  if (!api) co_return fail(api.error());
  auto config = co_await api->configs();
  if (!config) co_return fail(config.error());
  co_return Json(*config);
}

asio::awaitable<Result<Json>> providers_list(CommandEnv env, Args args) {
  const std::string kind = args.text("kind");
  if (auto checked = check_providers_kind(kind); !checked) co_return fail(checked.error());
  auto api = engine_api(env.services());
  if (!api) co_return fail(api.error());
  auto providers = co_await api->providers(kind);
  if (!providers) co_return fail(providers.error());
  co_return Json(*providers);
}

asio::awaitable<Result<Json>> provider_refresh(CommandEnv env, Args args) {
  const std::string kind = args.text("kind");
  const std::string name = args.text("name");
  if (auto checked = check_providers_kind(kind); !checked) co_return fail(checked.error());
  // Arguments are checked in the order kind, name, and only then is the engine looked up.
  if (name.empty()) co_return fail(AppError::internal("provider name empty"));
  auto api = engine_api(env.services());
  if (!api) co_return fail(api.error());
  if (auto refreshed = co_await api->refresh_provider(kind, name); !refreshed) {
    co_return fail(refreshed.error());
  }
  co_return null_result();
}

}  // namespace norvel::commands::advanced
