// Arbitrary bytes through the YAML reader and writer and through the
// runtime profile builder. Besides crashes and sanitizer reports it stops on
// broken promises: a document that was read must be written, read back with
// the same meaning and written again to the same text, and a mapping must
// always give a profile.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/profile/runtime_profile.hpp"
#include "core/profile/yaml/emit.hpp"
#include "core/profile/yaml/fast_reader.hpp"
#include "core/profile/yaml/libyaml_reader.hpp"
#include "core/profile/yaml/parse.hpp"

namespace {

using namespace norvel;

[[noreturn]] void broken(const char* promise, std::string_view detail) {
  std::fprintf(stderr, "broken promise: %s\n%.*s\n", promise, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void check_round_trip(const yaml::Document& doc) {
  auto text = yaml::emit(doc.root());
  if (!text) broken("a document that was read can be written", text.error().message);
  auto again = yaml::parse(*text);
  if (!again) broken("written text reads back", again.error().message + "\n" + *text);
  if (!equivalent(doc.root(), again->root())) broken("the meaning survives", *text);
  auto text_again = yaml::emit(again->root());
  if (!text_again || *text_again != *text) broken("a second round trip is stable", *text);
}

// The fast reader only ever stands in for libyaml: what it reads, libyaml
// reads to the same tree (written out, styles and all, to the same text).
void check_fast_reader(std::string_view input) {
  for (bool merge : {false, true}) {
    const yaml::ParseOptions options{.resolve_merge_keys = merge};
    auto fast = yaml::fast_read(input, options);
    if (!fast) continue;
    auto reference = yaml::read_with_libyaml(input, options);
    if (!reference) broken("the fast reader accepts only what libyaml reads", input);
    auto fast_text = yaml::emit(fast->root());
    auto reference_text = yaml::emit(reference->root());
    if (!fast_text || !reference_text || *fast_text != *reference_text ||
        !equivalent(fast->root(), reference->root())) {
      broken("the fast reader gives libyaml's tree", input);
    }
  }
}

void check_profile(std::string_view input, bool top_is_mapping) {
  core::ProfileParams params{"127.0.0.1", std::string(64, 'a'), "info", 7890, 9090};
  auto profile = core::build_runtime_profile_with_stats(input, params);
  if (!profile) {
    if (top_is_mapping) broken("a mapping always gives a profile", profile.error().debug());
    return;
  }
  auto reread = yaml::parse(profile->text);
  if (!reread || !reread->root().is_mapping()) broken("the profile reads back", profile->text);
  const yaml::Node* port = reread->root().find("mixed-port");
  if (!port || port->as_int() != 7890) broken("the client's keys are set", profile->text);
  const auto& stats = profile->stats;
  if (stats.proxies_kept + stats.dropped_count != stats.proxies_total) {
    broken("every entry is kept or dropped", profile->text);
  }
  (void)core::sanitize_diagnostic(stats);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_fast_reader(input);
  auto doc = yaml::parse(input);
  if (doc) check_round_trip(*doc);
  check_profile(input, doc && doc->root().is_mapping());
  return 0;
}
