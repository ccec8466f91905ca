// Connect → Connected with the local stand-ins (panel subscription, engine,
// GNOME proxy settings in a keyfile), minus the time the engine itself needs
// to answer its controller: what the client adds on top of the engine. And
// the system proxy's own share of that.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "core/connection/runtime.hpp"
#include "platform/system_proxy.hpp"
#include "support/engine_standin.hpp"
#include "support/panel_standin.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void BM_ConnectBeyondEngineReadiness(benchmark::State& state) {
  norvel::testing::IsolatedHome home;
  norvel::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  norvel::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  norvel::testing::PanelStandin panel;
  auto login = nlohmann::json::parse(panel.login()).at("data");

  norvel::AsyncRuntime async;
  norvel::AppState app_state;
  app_state.set_credentials(
      {login.at("auth_data").get<std::string>(), login.at("subscribe_url").get<std::string>()});
  norvel::AppHandle app;
  norvel::VpnRuntimeOptions options;
  options.program = norvel::testing::engine_standin();
  options.subscription = {5s, std::vector<std::string>{}};
  auto runtime = std::make_shared<norvel::VpnRuntime>(
      async, app_state, app, norvel::platform::make_system_proxy(), options);

  double total_ms = 0, readiness_ms = 0;
  for (auto _ : state) {
    auto began = Clock::now();
    auto started = asio::co_spawn(async.executor(), runtime->start(), asio::use_future).get();
    auto elapsed = Clock::now() - began;
    if (!started || !*started) {
      state.SkipWithError("connect failed");
      break;
    }
    auto ready = (*started)->ready_after();
    state.SetIterationTime(std::chrono::duration<double>(elapsed - ready).count());
    total_ms += std::chrono::duration<double, std::milli>(elapsed).count();
    readiness_ms += std::chrono::duration<double, std::milli>(ready).count();
    asio::co_spawn(async.executor(), runtime->stop(), asio::use_future).get();
  }
  state.counters["connect_total_ms"] =
      benchmark::Counter(total_ms / static_cast<double>(state.iterations()));
  state.counters["engine_ready_ms"] =
      benchmark::Counter(readiness_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ConnectBeyondEngineReadiness)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond);

// The system proxy's share of a connect: one set with its read-back, through
// the same stack the runtime uses (record, one call at a time, GNOME
// settings in a keyfile). The clear that follows is not counted.
void BM_SystemProxySet(benchmark::State& state) {
  norvel::testing::IsolatedHome home;
  norvel::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  norvel::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto proxy = norvel::platform::make_system_proxy();
  for (auto _ : state) {
    auto began = Clock::now();
    auto set = proxy->set("127.0.0.1", 7890);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    if (!set || !proxy->clear()) {
      state.SkipWithError("system proxy set or clear failed");
      break;
    }
  }
}
BENCHMARK(BM_SystemProxySet)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
