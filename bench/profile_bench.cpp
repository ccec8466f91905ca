#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdlib>
#include <string>

#include "core/profile/runtime_profile.hpp"
#include "subscription_generator.hpp"

namespace {

const std::string& subscription() {
  static const std::string text = norvel::bench::generate_subscription();
  return text;
}

norvel::core::ProfileParams params() {
  return {"127.0.0.1", std::string(64, 'a'), "info", 7890, 9090};
}

// The whole build the supervisor runs before each engine start. The variant
// with statistics is the same work minus the diagnostic line, which would
// otherwise be appended to the user's log on every iteration.
void BM_BuildRuntimeProfile(benchmark::State& state) {
  const std::string& input = subscription();
  auto profile_params = params();
  for (auto _ : state) {
    auto profile = norvel::core::build_runtime_profile_with_stats(input, profile_params);
    if (!profile) {
      state.SkipWithError(profile.error().debug().c_str());
      break;
    }
    benchmark::DoNotOptimize(profile->text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["input_bytes"] = static_cast<double>(input.size());
}

// libyaml reading the same bytes into events and nothing else: the floor
// any build on top of it stands on.
void BM_LibyamlParseOnly(benchmark::State& state) {
  const std::string& input = subscription();
  for (auto _ : state) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) std::abort();
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
    std::size_t events = 0;
    bool done = false;
    while (!done) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("libyaml refused the generated subscription");
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_BuildRuntimeProfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyamlParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
