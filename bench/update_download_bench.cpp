// The update download of a 50 MB installer from the panel stand-in: how many
// progress events reach the page and how often, and how much memory the
// process gains while the file streams to disk and is hashed.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "async/runtime.hpp"
#include "core/updater/updater.hpp"
#include "support/fake_hosts.hpp"
#include "support/panel_standin.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kFileBytes = 50ull * 1024 * 1024;

// VmRSS or VmHWM of this process in bytes.
double status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Starts a fresh high-water mark of the resident set.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// `paced`: the stand-in sends 1 MiB every 100 ms (about 5 s in all), so the
// event rate is measured over a download that lasts; otherwise full speed.
void BM_UpdateDownload50MB(benchmark::State& state, bool paced) {
  norvel::testing::IsolatedHome home;
  norvel::testing::PanelStandin panel;
  norvel::testing::http_post_json(
      panel.base_url() + "/_control/seed",
      R"({"updates":{"linux":{"fileSizeBytes":)" + std::to_string(kFileBytes) + "}}}");
  if (paced) {
    norvel::testing::http_post_json(
        panel.base_url() + "/_control/mirror",
        R"({"source":"primary","mode":"slow","chunk_bytes":1048576,"chunk_delay_ms":100})");
  }
  norvel::AsyncRuntime async;
  auto events = std::make_shared<norvel::testing::RecordingBroadcaster>();
  norvel::AppHandle app(events, nullptr);
  norvel::UpdaterOptions options;
  options.service.base_urls = std::vector<std::string>{panel.base_url()};
  options.launcher = "/bin/true";
  norvel::Updater updater(async, app, nullptr, options);
  auto found = asio::co_spawn(async.executor(), updater.check(), asio::use_future).get();
  if (!found || !*found) {
    state.SkipWithError("no update record");
    return;
  }
  auto info = **found;
  info.sources.resize(1);

  double events_total = 0, rate_total = 0, peak_gain = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(home.data_dir() / "updates");
    const auto before_events = events->payloads("update-download-progress").size();
    const double rss_before = status_bytes("VmRSS");
    reset_peak_rss();
    auto began = Clock::now();
    auto installed =
        asio::co_spawn(async.executor(), updater.install(info), asio::use_future).get();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!installed) {
      state.SkipWithError(installed.error().debug().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    const double count =
        static_cast<double>(events->payloads("update-download-progress").size() - before_events);
    events_total += count;
    rate_total += count / seconds;
    peak_gain = std::max(peak_gain, status_bytes("VmHWM") - rss_before);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["progress_events"] = benchmark::Counter(events_total / n);
  state.counters["events_per_s"] = benchmark::Counter(rate_total / n);
  state.counters["peak_rss_gain_MB"] = benchmark::Counter(peak_gain / (1024.0 * 1024.0));
  state.counters["file_MB"] =
      benchmark::Counter(static_cast<double>(kFileBytes) / (1024.0 * 1024.0));
  async.shutdown();
}

BENCHMARK_CAPTURE(BM_UpdateDownload50MB, paced, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_UpdateDownload50MB, full_speed, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
