#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvel::bench {

struct SubscriptionShape {
  std::size_t nodes = 10'000;
  std::size_t rules = 20'000;
  std::uint64_t seed = 20240611;
};

// A service subscription as large panels send it: ss, vmess and trojan nodes
// in block and flow style, emoji and CJK names, numeric-looking quoted
// passwords and ids, groups listing thousands of members and a long rule
// list. The same shape and seed always give the same bytes.
std::string generate_subscription(const SubscriptionShape& shape = {});

}  // namespace norvel::bench
