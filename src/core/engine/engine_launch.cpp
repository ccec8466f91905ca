#include "core/engine/engine_launch.hpp"

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

#include "async/blocking.hpp"
#include "boot_log/log.hpp"
#include "core/engine/api.hpp"
#include "core/engine/engine_logs.hpp"
#include "core/engine/engine_output.hpp"
#include "core/engine/geo_data.hpp"
#include "core/engine/port_pick.hpp"
#include "core/profile/runtime_profile.hpp"
#include "core/profile/yaml/parse.hpp"
#include "persistence/atomic_file.hpp"
#include "platform/child_stop.hpp"

namespace norvel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const Logger kLog{"core::sidecar"};

using PortPicker = std::function<Result<std::uint16_t>()>;
using OutputDir = std::optional<std::filesystem::path>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// Runs a blocking step that returns a Result on the pool, or here when
// there is none. A step that outlasts its limit finishes unobserved; what
// it made (a spawned engine) is then cleaned up by its own destructor.
template <class Step>
asio::awaitable<std::invoke_result_t<Step>> off_workers(asio::thread_pool* pool, Step step,
                                                        std::chrono::milliseconds limit,
                                                        const char* name) {
  using Out = std::invoke_result_t<Step>;
  if (pool == nullptr) co_return step();
  auto outcome = co_await blocking(*pool, std::move(step), limit);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().kind == BlockingError::Kind::TimedOut) {
    co_return Out(fail(AppError::internal(std::string(name) + " timed out")));
  }
  co_return Out(fail(AppError::internal(std::string(name) + ": " + outcome.error().detail)));
}

// The reason a document cannot serve, checked on the document as the
// service sent it.
Status check_subscription_document(std::string_view subscription) {
  auto document = yaml::parse(subscription);
  if (!document) return fail(AppError::internal("yaml parse: " + document.error().message));
  const auto& root = document->root();
  if (!root.is_mapping()) return fail(AppError::internal("yaml top is not mapping"));
  const auto* proxies = root.find("proxies");
  if (proxies == nullptr) return fail(AppError::internal("missing 'proxies' field"));
  if (!proxies->is_sequence()) return fail(AppError::internal("'proxies' is not a sequence"));
  if (proxies->empty()) return fail(AppError::internal("'proxies' is empty"));
  return {};
}

std::filesystem::path engine_config_path(const std::filesystem::path& work_dir) {
  return work_dir / "config.yaml";
}

struct Attempt {
  std::uint16_t mixed_port = 0;
  std::uint16_t ctl_port = 0;
  std::string secret;
};

PortPicker picker_of(const SidecarLaunch& launch) {
  return launch.port_picker ? launch.port_picker : PortPicker(pick_port);
}

Result<Attempt> pick_attempt(const PortPicker& pick) {
  Attempt attempt;
  auto mixed = pick();
  if (!mixed) return fail(mixed.error());
  auto ctl = pick();
  if (!ctl) return fail(ctl.error());
  if (*ctl == *mixed) {
    ctl = pick();
    if (!ctl) return fail(ctl.error());
  }
  auto secret = random_secret();
  if (!secret) return fail(secret.error());
  attempt.mixed_port = *mixed;
  attempt.ctl_port = *ctl;
  attempt.secret = std::move(*secret);
  return attempt;
}

// An attempt's ports and secret with the profile built for them.
struct AttemptProfile {
  Attempt attempt;
  core::RuntimeProfile profile;
};

Result<AttemptProfile> build_attempt_profile(const SidecarLaunch& launch, Attempt attempt) {
  auto profile = core::build_runtime_profile_with_stats(
      launch.subscription,
      core::ProfileParams{"127.0.0.1", attempt.secret, launch.log_level, attempt.mixed_port,
                          attempt.ctl_port, launch.geo_mirror});
  if (!profile) return fail(profile.error());
  return AttemptProfile{std::move(attempt), std::move(*profile)};
}

struct StartPlan {
  OutputDir output_dir;
  // The first attempt's profile, built while checking the document.
  std::optional<AttemptProfile> first;
};

// The one-time part of a start: checks that cannot improve by retrying.
// Building the first attempt's profile checks the document too, so a good
// document is read once; only a failed build reads it again for the reason.
Result<StartPlan> prepare_start(const SidecarLaunch& launch) {
  std::error_code ec;
  if (!std::filesystem::exists(launch.program, ec)) return fail(AppError::core_not_running());
  std::filesystem::create_directories(launch.work_dir, ec);
  if (ec) return fail(AppError::io(ec.message()));
  if (launch.geo_dir) install_geo_data(*launch.geo_dir, launch.work_dir);
  StartPlan plan{engine_output_dir(), std::nullopt};
  auto attempt = pick_attempt(picker_of(launch));
  // Without ports the document goes unchecked here; the attempts pick again.
  if (!attempt) return plan;
  auto built = build_attempt_profile(launch, std::move(*attempt));
  if (built && built->profile.stats.proxies_total > 0) {
    plan.first = std::move(*built);
    return plan;
  }
  if (auto checked = check_subscription_document(launch.subscription); !checked) {
    return fail(checked.error());
  }
  return plan;
}

// Where the engine's standard output goes, and how much of it was there
// before this attempt: what it says from there on is this attempt's.
struct OutputWatch {
  OutputDir file;
  std::uintmax_t offset = 0;
};

struct SpawnedEngine {
  Attempt attempt;
  platform::ChildProcess child;
  EnginePidFile pid_file;
  OutputWatch output;
};

// Everything of an attempt that blocks: fresh ports, secret and profile
// (unless the start built them already), the profile written, the engine
// spawned and its pid file written.
Result<SpawnedEngine> spawn_engine(const SidecarLaunch& launch, const OutputDir& output_dir,
                                   std::optional<AttemptProfile> prepared) {
  if (!prepared) {
    auto attempt = pick_attempt(picker_of(launch));
    if (!attempt) return fail(attempt.error());
    auto built = build_attempt_profile(launch, std::move(*attempt));
    if (!built) return fail(built.error());
    prepared = std::move(*built);
  }
  if (prepared->profile.stats.removed_anything()) {
    diag_line(core::sanitize_diagnostic(prepared->profile.stats));
  }
  const auto config_path = engine_config_path(launch.work_dir);
  // The profile carries node passwords and the controller secret.
  if (auto written = replace_file(config_path, prepared->profile.text, 0600); !written) {
    return fail(written.error());
  }
  const OutputDir stdout_file = output_dir ? OutputDir(*output_dir / "stdout.log") : std::nullopt;
  const OutputDir stderr_file = output_dir ? OutputDir(*output_dir / "stderr.log") : std::nullopt;
  OutputWatch output{stdout_file, 0};
  if (stdout_file) {
    bound_output_file(*stdout_file, kEngineOutputLimit);
    bound_output_file(*stderr_file, kEngineOutputLimit);
    output.offset = output_size(*stdout_file);
  }
  platform::SpawnOptions spawn{launch.program,
                               {"-d", launch.work_dir.string(), "-f", config_path.string()},
                               stdout_file,
                               stderr_file,
                               true};
  // The caller gave up while this step waited for a pool thread.
  if (launch.abandoned && launch.abandoned->load()) {
    return fail(AppError::internal("engine start abandoned"));
  }
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child) return fail(child.error());
  auto pid_file = EnginePidFile::write(engine_pid_file(launch.work_dir), child->pid());
  return SpawnedEngine{std::move(prepared->attempt), std::move(*child), std::move(pid_file),
                       std::move(output)};
}

struct Readiness {
  platform::ChildProcess child;
  // Time from spawn until the controller answered.
  Result<std::chrono::milliseconds> ready_after;
  // Whether another attempt could do better: not when the engine refused
  // its profile or could not get its geo data.
  bool retry = true;
};

// What the engine has written since the attempt began, read on the pool.
asio::awaitable<std::string> output_since(std::shared_ptr<const SidecarLaunch> launch,
                                          OutputWatch watch) {
  if (!watch.file) co_return std::string();
  auto read = [watch] { return read_output_since(*watch.file, watch.offset); };
  if (launch->blocking_pool == nullptr) co_return read();
  auto text = co_await blocking(*launch->blocking_pool, std::move(read), limits::kEngineLogCollect);
  co_return text ? std::move(*text) : std::string();
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Polls /version until it answers, the child exits or the limit passes. The
// engine fetches missing geo data before its controller exists; when its
// output says so, the wait grows to the download limit.
asio::awaitable<Readiness> wait_until_ready(platform::ChildProcess child, MihomoApi api,
                                            std::shared_ptr<const SidecarLaunch> launch,
                                            OutputWatch watch) {
  const auto started = std::chrono::steady_clock::now();
  auto limit = launch->readiness_limit;
  bool downloading = false;
  unsigned probes = 0;
  for (;;) {
    while (std::chrono::steady_clock::now() - started < limit) {
      ++probes;
      auto exited = child.try_wait();
      if (exited && *exited) {
        auto output = co_await output_since(launch, watch);
        if (auto refusal = refusal_in(output, api.secret())) {
          diag_line("mihomo refused its profile: " + refusal->reason);
          kLog.warn("mihomo refused its profile", {{"reason", refusal->reason}});
          co_return Readiness{std::move(child), fail(AppError::internal(refusal_message(*refusal))),
                              false};
        }
        auto text = "mihomo exited before ready: " + (*exited)->text();
        diag_line(text);
        kLog.warn("mihomo exited before controller became ready",
                  {{"attempts", probes}, {"status", (*exited)->text()}});
        co_return Readiness{std::move(child), fail(AppError::internal(text))};
      }
      if (auto version = co_await api.version(launch->probe_timeout); version) {
        const auto elapsed = elapsed_ms(started);
        diag_line("mihomo ready ctl_port=" + std::to_string(api.port()) + " attempts=" +
                  std::to_string(probes) + " elapsed_ms=" + std::to_string(elapsed));
        co_return Readiness{std::move(child), std::chrono::milliseconds(elapsed)};
      }
      co_await sleep_for(launch->probe_pause);
    }
    if (downloading || launch->download_limit <= limit) break;
    if (!announces_geo_download(co_await output_since(launch, watch))) break;
    downloading = true;
    limit = launch->download_limit;
    diag_line("mihomo is downloading geo data; readiness wait extended to " + seconds_text(limit) +
              "s");
    if (launch->extend_deadline) {
      const std::chrono::milliseconds elapsed(elapsed_ms(started));
      launch->extend_deadline(limit - elapsed + launch->listen_limit + launch->providers_limit);
    }
  }
  std::string message;
  if (downloading) {
    message = "代理核心下载地理数据超过 " + seconds_text(limit) + " 秒仍未完成，请检查网络后重试";
  } else {
    // The message names the standard limit whatever limit this start used.
    message = "mihomo /version not ready after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 limits::kEngineReadiness)
                                 .count()) +
              "ms attempts=" + std::to_string(probes) + " ctl_port=" + std::to_string(api.port());
  }
  kLog.warn("mihomo controller ready timeout", {{"attempts", probes}, {"ctl_port", api.port()}});
  diag_line(message);
  child.kill();
  // Another attempt would start the download over from nothing.
  co_return Readiness{std::move(child), fail(AppError::internal(message)), !downloading};
}

// Whether something accepts connections on the loopback port.
asio::awaitable<bool> port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto outcome =
      co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return false;
  auto [error] = std::get<0>(outcome);
  co_return !error;
}

// A good /version does not prove the proxy port is open: the controller
// starts before the listeners bind, and the engine keeps running when the
// mixed port is taken. Its report of the port (0 until bound) decides, and
// then a connection to it.
asio::awaitable<Status> confirm_mixed_port(MihomoApi api, std::uint16_t expected,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds pause) {
  const auto started = std::chrono::steady_clock::now();
  auto out_of_time = [&] { return std::chrono::steady_clock::now() - started >= limit; };
  long long actual = -1;
  for (;;) {
    auto configs = co_await api.configs();
    if (!configs && out_of_time()) co_return fail(configs.error());
    if (configs) {
      auto it = configs->find("mixed-port");
      actual = it != configs->end() && it->is_number_integer() ? it->get<long long>() : -1;
      if (actual == expected && co_await port_accepts(expected, limits::kEngineReadinessProbe)) {
        co_return Status{};
      }
      if (actual != expected && actual != 0) break;
    }
    if (out_of_time()) break;
    co_await sleep_for(pause);
  }
  auto message = actual == expected
                     ? "mihomo mixed-port " + std::to_string(expected) + " takes no connections"
                     : "mihomo mixed-port is " + std::to_string(actual) + ", expected " +
                           std::to_string(expected) + (actual == 0 ? " (port taken?)" : "");
  diag_line(message);
  co_return fail(AppError::internal(message));
}

// Whether every provider fetched over HTTP has loaded once; the engine
// closes every proxied connection until they have.
bool http_providers_loaded(const nlohmann::json& answer) {
  const auto& providers = answer.value("providers", nlohmann::json::object());
  for (const auto& provider : providers) {
    if (!provider.is_object() || provider.value("vehicleType", "") != "HTTP") continue;
    auto updated = provider.value("updatedAt", "");
    if (updated.empty() || updated.starts_with("0001-01-01")) return false;
  }
  return true;
}

// Bounded: a provider whose first fetch failed is never loaded in this run,
// and the nodes that did load still serve.
asio::awaitable<void> wait_for_providers(MihomoApi api, std::chrono::milliseconds limit,
                                         std::chrono::milliseconds pause) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto answer = co_await api.providers("proxies");
    if (!answer || http_providers_loaded(*answer)) co_return;
    if (std::chrono::steady_clock::now() - started >= limit) {
      diag_line("mihomo providers not loaded after " + seconds_text(limit) + "s; going on");
      co_return;
    }
    co_await sleep_for(pause);
  }
}

struct AttemptOutcome {
  Result<SidecarPtr> sidecar;
  bool retry = true;
};

asio::awaitable<AttemptOutcome> run_attempt(std::shared_ptr<const SidecarLaunch> launch,
                                            OutputDir output_dir,
                                            std::optional<AttemptProfile> prepared) {
  auto spawn = [launch, output_dir, prepared = std::move(prepared)]() mutable {
    return spawn_engine(*launch, output_dir, std::move(prepared));
  };
  auto spawned = co_await off_workers(launch->blocking_pool, std::move(spawn),
                                      limits::kEngineLaunchStep, "engine spawn");
  if (!spawned) co_return AttemptOutcome{fail(spawned.error())};
  const Attempt attempt = spawned->attempt;
  const auto config_path = engine_config_path(launch->work_dir);
  diag_line("mihomo spawned pid=" + std::to_string(spawned->child.pid()) +
            " mixed_port=" + std::to_string(attempt.mixed_port) +
            " ctl_port=" + std::to_string(attempt.ctl_port) + " config=" + config_path.string());

  const MihomoApi api(attempt.ctl_port, attempt.secret);
  auto readiness = co_await wait_until_ready(std::move(spawned->child), api, launch,
                                             spawned->output);
  Status confirmed;
  if (readiness.ready_after) {
    confirmed = co_await confirm_mixed_port(api, attempt.mixed_port, launch->listen_limit,
                                            launch->probe_pause);
  } else {
    confirmed = fail(readiness.ready_after.error());
  }
  if (!confirmed) {
    // Waited for, so a failed attempt leaves no zombie behind.
    (void)co_await platform::kill_and_wait(std::move(readiness.child), limits::kEngineStop);
    spawned->pid_file.remove();
    co_return AttemptOutcome{fail(confirmed.error()), readiness.retry};
  }
  co_await wait_for_providers(api, launch->providers_limit, limits::kEngineServingPause);
  auto sidecar =
      std::make_shared<Sidecar>(std::move(readiness.child), attempt.mixed_port, attempt.ctl_port,
                                attempt.secret, config_path, std::move(spawned->pid_file));
  sidecar->set_ready_after(*readiness.ready_after);
  co_return AttemptOutcome{std::move(sidecar)};
}

}  // namespace

std::filesystem::path engine_work_dir(const std::filesystem::path& data_dir) {
  return data_dir / "clash";
}

Result<std::string> random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(AppError::internal("random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  secret.reserve(64);
  for (unsigned char b : bytes) {
    secret += kHex[b >> 4];
    secret += kHex[b & 0x0F];
  }
  return secret;
}

std::filesystem::path engine_program(const Result<std::filesystem::path>& resource_dir) {
#ifdef __APPLE__
  constexpr const char* kName = "mihomo-x86_64-apple-darwin";
#else
  constexpr const char* kName = "mihomo-x86_64-unknown-linux-gnu";
#endif
  if (!resource_dir) {
    kLog.warn("fallback binary path resolution failed", {{"e", resource_dir.error().debug()}});
    return "mihomo";
  }
  return *resource_dir / "binaries" / kName;
}

asio::awaitable<Result<SidecarPtr>> start_sidecar(SidecarLaunch launch_in) {
  // Shared with the blocking steps, which may outlive an abandoned start.
  auto launch = std::make_shared<const SidecarLaunch>(std::move(launch_in));
  auto prepare = [launch] { return prepare_start(*launch); };
  auto prepared = co_await off_workers(launch->blocking_pool, std::move(prepare),
                                       limits::kEngineLaunchStep, "engine start check");
  if (!prepared) co_return fail(prepared.error());
  const OutputDir output_dir = prepared->output_dir;
  std::optional<AttemptProfile> first = std::move(prepared->first);
  AppError last_error = AppError::internal("no attempt made");

  for (int attempt_no = 1; attempt_no <= kSpawnAttempts; ++attempt_no) {
    auto prepared_profile = std::exchange(first, std::nullopt);
    auto outcome = co_await run_attempt(launch, output_dir, std::move(prepared_profile));
    auto& attempt = outcome.sidecar;
    if (attempt) {
      const auto& sidecar = *attempt;
      kLog.info("mihomo sidecar started",
                {{"mixed_port", sidecar->mixed_port()}, {"ctl_port", sidecar->ctl_port()}});
      if (attempt_no > 1)
        kLog.info("mihomo started after port-race retry", {{"attempt", attempt_no}});
      co_return sidecar;
    }
    last_error = attempt.error();
    diag_line("mihomo spawn attempt failed attempt=" + std::to_string(attempt_no) +
              " error=" + last_error.debug());
    if (!outcome.retry) break;
    kLog.warn("mihomo spawn / wait_until_ready failed; will retry with fresh ports",
              {{"attempt", attempt_no}, {"e", last_error.debug()}});
  }
  co_return fail(last_error);
}

}  // namespace norvel
