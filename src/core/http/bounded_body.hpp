#pragma once

#include <cstddef>
#include <string>

namespace norvel {

// The most a service answer held in memory may be. Real answers are a few
// kilobytes; a misbehaving server or a captive portal must not take the
// program's memory with an endless body.
inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

// A response body collected by curl's write callback, cut off at the cap:
// the transfer then fails (CURLE_WRITE_ERROR) and `too_large` says why.
struct BoundedBody {
  std::string text;
  bool too_large = false;

  // CURLOPT_WRITEFUNCTION with a BoundedBody as CURLOPT_WRITEDATA.
  static std::size_t append(char* data, std::size_t size, std::size_t count, void* target);
};

// The error text for an answer past the cap.
inline constexpr const char* kResponseTooLarge = "response too large";

}  // namespace norvel
