// nodes_test_all over 200 nodes through the command surface: with real TCP
// probes against 200 loopback listeners, and with a stand-in probe that
// answers after a fixed 20 ms, where five probes at a time is the only bound
// (budget: 1.2 × 200 / 5 × 20 ms = 960 ms).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "commands/mod.hpp"
#include "support/temp_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The size check on each reply uses this count too, so a reply with fewer results stops the
// benchmark.
constexpr int kNodes = 200;
// Five probes at a time make 200 / 5 = 40 rounds of 20 ms, so about 800 ms is the least the fixed
// probe allows.
constexpr auto kProbeAnswer = 20ms;

// Loopback listeners that accept and drop every connection on their own thread.
class Listeners {
 public:
  explicit Listeners(int count) {
    for (int i = 0; i < count; ++i) {
      // Port 0 lets the system pick a free port, which ports() reads back. The pending accept
      // keeps a reference to its acceptor, so the container must not move its elements as it
      // grows; a deque appending at its end does not.
      auto& acceptor = acceptors_.emplace_back(
          io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      accept(acceptor);
    }
    // Started only once the accepts are pending, because run() returns at once on a context with
    // no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listeners() {
    // The pending accepts keep run() going, so join() would wait forever without this stop.
    io_.stop();
    thread_.join();
  }

  std::vector<std::uint16_t> ports() const {
    std::vector<std::uint16_t> out;
    for (const auto& acceptor : acceptors_) out.push_back(acceptor.local_endpoint().port());
    return out;
  }

 private:
  void accept(asio::ip::tcp::acceptor& acceptor) {
    acceptor.async_accept(
        [this, &acceptor](boost::system::error_code error, asio::ip::tcp::socket) {
          // The accepted socket closes when this handler returns. An error ends the loop for this
          // acceptor alone.
          if (!error) accept(acceptor);
        });
  }

  // Declared before the acceptors so that it is destroyed after them; they must not outlive their
  // context.
  asio::io_context io_;
  std::deque<asio::ip::tcp::acceptor> acceptors_;
  std::thread thread_;
};

std::string subscription_for(const std::vector<std::uint16_t>& ports) {
  std::string text = "proxies:\n";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    text += "  - {name: \"HK " + std::to_string(i) +
            "\", type: ss, server: 127.0.0.1, port: " + std::to_string(ports[i]) +
            ", cipher: aes-128-gcm, password: x}\n";
  }
  return text;
}

asio::awaitable<std::optional<std::uint32_t>> fixed_answer(norvel::NodeEndpoint,
                                                           std::chrono::milliseconds) {
  // Endpoint and time limit are ignored. Waiting on a timer suspends the coroutine instead of
  // blocking its thread, so the probes can overlap.
  asio::steady_timer pause(co_await asio::this_coro::executor, kProbeAnswer);
  co_await pause.async_wait(asio::use_awaitable);
  co_return static_cast<std::uint32_t>(kProbeAnswer.count());
}

void run_test_all(benchmark::State& state, norvel::DelayProbe probe) {
  norvel::testing::IsolatedHome home;
  Listeners listeners(kNodes);
  norvel::testing::write_text(home.data_dir() / "clash/subscription.yaml",
                              subscription_for(listeners.ports()));
  norvel::AsyncRuntime async;
  norvel::AppState app_state;
  norvel::AppHandle app;
  norvel::commands::CommandRouter router(norvel::commands::CommandServices{
      .async = async,
      .state = app_state,
      .app = app,
      .credentials = nullptr,
      .launch_at_login = nullptr,
      .url_opener = nullptr,
      .runtime = nullptr,
      .stop_connection = nullptr,
      .subscription = {},
      .delay_probe = std::move(probe),
  });

  for (auto _ : state) {
    // A promise can be set only once, so each iteration gets its own. The callback holds it by
    // reference, and the blocking get() below keeps it in scope until the reply is there.
    std::promise<norvel::commands::CommandReply> answered;
    auto answer = answered.get_future();
    const auto began = Clock::now();
    router.invoke("nodes_test_all", nlohmann::json::object(), "main",
                  [&answered](norvel::commands::CommandReply reply) {
                    answered.set_value(std::move(reply));
                  });
    auto reply = answer.get();
    const auto elapsed = Clock::now() - began;
    if (reply.kind != norvel::commands::CommandReply::Kind::Ok ||
        reply.value.size() != static_cast<std::size_t>(kNodes)) {
      state.SkipWithError(("nodes_test_all failed: " + reply.value.dump()).c_str());
      break;
    }
    for (const auto& result : reply.value) {
      // A probe that failed could answer sooner than a real one and flatter the result, so a
      // single missing delay fails the run.
      if (result["delayMs"].is_null()) {
        state.SkipWithError("a node gave no delay");
        break;
      }
    }
    // Counts only the time from invoke to reply; the checks above stay outside it.
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  // Reached after a failed iteration as well, while the router, the listeners and the temporary
  // home still exist.
  async.shutdown();
}

void BM_TestAllRealProbes(benchmark::State& state) {
  run_test_all(state, {});  // none given: the commands' own TCP probe
}

void BM_TestAllFixedProbe(benchmark::State& state) {
  run_test_all(state, fixed_answer);
}

BENCHMARK(BM_TestAllRealProbes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TestAllFixedProbe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
