#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel {

// What the engine writes on standard output, kept in a file the program
// owns: read back during a start, and kept bounded while it runs.

// The bytes appended to `file` from `offset` on, at most the last
// `max_bytes` of them; empty when there is no such file.
std::string read_output_since(const std::filesystem::path& file, std::uintmax_t offset,
                              std::size_t max_bytes = 256 * 1024);

// The size of `file` now, 0 when it does not exist.
std::uintmax_t output_size(const std::filesystem::path& file);

// Whether the engine said it is downloading geo data before it can start.
bool announces_geo_download(std::string_view output);

// Why the engine refused its profile, from its "Parse config error" line.
struct EngineRefusal {
  std::string reason;    // the engine's words, addresses and the secret redacted
  std::string geo_file;  // the geo database it could not get, when that was why
};
std::optional<EngineRefusal> refusal_in(std::string_view output, std::string_view secret);

// Addresses cut down to scheme and host (a subscription address carries the
// account's token) and the controller secret replaced.
std::string redact_engine_text(std::string_view text, std::string_view secret);

// The error a user sees for a refusal: in the page's language, naming the
// missing geo data when that was the cause, with the engine's own reason.
std::string refusal_message(const EngineRefusal& refusal);

// Keeps an output file the engine appends to within `limit` bytes: past it,
// the content moves to "<name>.1" (replacing the older one) and the file is
// emptied in place, so the engine's append position follows.
void bound_output_file(const std::filesystem::path& file, std::uintmax_t limit);

inline constexpr std::uintmax_t kEngineOutputLimit = 10 * 1024 * 1024;

}  // namespace norvel
