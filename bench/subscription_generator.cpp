/*
 * Builds one long YAML text by appending to a single string: general settings, nodes, groups, then
 * rules. One seeded generator is passed by reference through the node and rule writers, so an
 * added or removed draw changes the random values that follow it. Names, hosts and the choice of
 * protocol and style depend on the node's index alone, which lets the groups rebuild the exact
 * node names later. The helpers return text that is already valid YAML, and nothing escapes it
 * afterwards.
 */
#include "subscription_generator.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace norvel::bench {
namespace {

// splitmix64: tiny, and unlike the standard distributions gives the same
// numbers with every standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Unsigned arithmetic wraps by definition, so the overflow here and in the multiplications
    // gives the same result everywhere.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The bound must not be zero. The remainder favours small values very slightly, which does not
  // matter for test data.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

struct Region {
  std::string_view flag;
  std::string_view local_name;
  std::string_view code;
};

// The position counts: node i belongs to region i % 8 in its name, its host and its group. Adding
// or reordering entries changes the generated text throughout.
constexpr std::array<Region, 8> kRegions = {{
    {"🇭🇰", "香港", "hk"},
    {"🇯🇵", "日本", "jp"},
    {"🇺🇸", "美国", "us"},
    {"🇸🇬", "新加坡", "sg"},
    {"🇹🇼", "台湾", "tw"},
    {"🇰🇷", "韩国", "kr"},
    {"🇬🇧", "英国", "uk"},
    {"🇩🇪", "德国", "de"},
}};

// Groups and rules refer to each other by these exact texts, written without quotes, so a name
// must stay valid as a plain YAML scalar.
constexpr std::string_view kFirstGroup = "🚀 节点选择";
constexpr std::string_view kAutoGroup = "♻️ 自动选择";
constexpr std::string_view kManualGroup = "🔰 手动切换";
constexpr std::string_view kDirectGroup = "🎯 全球直连";
constexpr std::string_view kAdGroup = "🛑 广告拦截";
constexpr std::string_view kFinalGroup = "🐟 漏网之鱼";

// Pads but never cuts: 7 at width 3 gives 007, while 1234 at width 3 stays 1234.
std::string padded(std::size_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

std::string hex(Random& random, std::size_t length) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += kDigits[random.below(16)];
  return out;
}

std::string uuid(Random& random) {
  return hex(random, 8) + "-" + hex(random, 4) + "-" + hex(random, 4) + "-" + hex(random, 4) + "-" +
         hex(random, 12);
}

// Passwords panels hand out: digit strings with leading zeros, and texts
// that would read as numbers or booleans if they lost their quotes.
std::string password(Random& random, std::size_t i) {
  // Case 1 gives texts such as 123e4, which reads as a float without quotes. The default case
  // draws below 100,000 but pads to six digits, so at least one leading zero is certain: 42
  // becomes 000042.
  switch (i % 4) {
    case 0:
      return "0" + padded(random.below(1'000'000'000), 9);
    case 1:
      return std::to_string(random.below(1000)) + "e" + std::to_string(random.below(9));
    case 2:
      return hex(random, 24);
    default:
      return padded(random.below(100'000), 6);
  }
}

// The value is pasted unchanged after the key, so whoever fills it in decides on the quotes.
struct Field {
  std::string key;
  std::string value;  // already written as YAML (quoted where needed)
};

// Adds the quotes without escaping, so the text must hold no double quote or backslash.
std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The index makes the name unique: node 9 is in region 9 % 8 = 1 and ends in 00009.
std::string node_name(std::size_t i) {
  const Region& region = kRegions[i % kRegions.size()];
  return std::string(region.flag) + " " + std::string(region.local_name) + " " + padded(i, 5);
}

// The name as the service writes it: mostly double-quoted, some plain,
// some single-quoted.
std::string written_name(std::size_t i) {
  // Uses no random draw, so calling it again for the group lists gives the same text, quotes
  // included.
  std::string name = node_name(i);
  switch (i % 3) {
    case 0:
      return quoted(name);
    case 1:
      return name;
    default:
      return "'" + name + "'";
  }
}

std::vector<Field> node_fields(Random& random, std::size_t i) {
  const Region& region = kRegions[i % kRegions.size()];
  // Hosts repeat every 1000 nodes, the least common multiple of 8 regions and 500 numbers: nodes 7
  // and 1007 both get de007.
  std::string server = std::string(region.code) + padded(i % 500, 3) + ".example.net";
  // About one node in a thousand is broken the way services break them.
  std::string port = i % 997 == 13 ? "0" : std::to_string(10'000 + random.below(50'000));
  // Comes after the broken port and replaces it where both apply, as for node 4998. That leaves 10
  // zero ports among 10,000 nodes. A port drawn above and replaced here has still used up its
  // random number.
  if (i % 7 == 0) port = quoted("443");
  std::vector<Field> fields = {{"name", written_name(i)}};
  // The same remainder picks the quoting in written_name(), so ss names are double-quoted, vmess
  // names plain and trojan names single-quoted.
  switch (i % 3) {
    case 0:
      fields.insert(fields.end(), {{"type", "ss"},
                                   {"server", server},
                                   {"port", port},
                                   {"cipher", i % 2 ? "aes-256-gcm" : "chacha20-ietf-poly1305"},
                                   {"password", quoted(password(random, i))},
                                   {"udp", "true"}});
      break;
    case 1:
      fields.insert(fields.end(), {{"type", "vmess"},
                                   {"server", server},
                                   {"port", port},
                                   {"uuid", i % 2 ? quoted(uuid(random)) : uuid(random)},
                                   {"alterId", "0"},
                                   {"tls", "true"},
                                   {"network", "ws"},
                                   {"ws-opts", "{path: /ws, headers: {Host: cdn" + padded(i, 5) +
                                                   ".example.org}}"}});
      break;
    default:
      fields.insert(fields.end(), {{"type", "trojan"},
                                   {"server", server},
                                   {"port", port},
                                   {"password", quoted(password(random, i))},
                                   {"sni", std::string(region.code) + ".example.com"},
                                   {"alpn", "[h2, http/1.1]"},
                                   {"udp", "true"}});
      break;
  }
  return fields;
}

void append_node(std::string& out, Random& random, std::size_t i) {
  std::vector<Field> fields = node_fields(random, i);
  // Even nodes go on one line in flow style, odd ones become block mappings. As 2 and 3 share no
  // factor, each protocol occurs in both styles.
  if (i % 2 == 0) {
    out += "  - {";
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f > 0) out += ", ";
      out += fields[f].key + ": " + fields[f].value;
    }
    out += "}\n";
    return;
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    // The dash opens the list item; four spaces then align the other keys with the first one.
    out += f == 0 ? "  - " : "    ";
    // The prepared flow value is ignored here, so a change to the path or host in node_fields()
    // has to be repeated below.
    if (fields[f].key == "ws-opts") {
      // Nested block mappings, the way most panels write them.
      std::string host = "cdn" + padded(i, 5) + ".example.org";
      out += "ws-opts:\n      path: /ws\n      headers:\n        Host: " + host + "\n";
      continue;
    }
    out += fields[f].key + ": " + fields[f].value + "\n";
  }
}

// Members must arrive as written YAML, node names with their quotes. An empty list leaves the
// proxies key with a null value, which happens to region groups when there are fewer than eight
// nodes.
void append_group(std::string& out, std::string_view name, std::string_view type,
                  const std::vector<std::string>& members) {
  out += "  - name: " + std::string(name) + "\n    type: " + std::string(type) + "\n";
  if (type == "url-test") {
    out += "    url: http://www.gstatic.com/generate_204\n    interval: 300\n    tolerance: 50\n";
  }
  out += "    proxies:\n";
  for (const std::string& member : members) out += "      - " + member + "\n";
}

std::string rule(Random& random, std::size_t i) {
  std::string n = std::to_string(i);
  switch (random.below(6)) {
    case 0:
      return "DOMAIN-SUFFIX,s" + n + ".com," + std::string(kFirstGroup);
    case 1:
      return "DOMAIN-KEYWORD,kw" + n + "," + std::string(kFirstGroup);
    case 2:
      return "DOMAIN,h" + n + ".org,DIRECT";
    case 3:
      return "IP-CIDR,10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
             ".0/24,DIRECT,no-resolve";
    case 4:
      return "DOMAIN-SUFFIX,ad" + n + ".net,REJECT";
    default:
      return "IP-CIDR,172." + std::to_string(16 + i / 256 % 16) + "." + std::to_string(i % 256) +
             ".0/24," + std::string(kFirstGroup) + ",no-resolve";
  }
}

}  // namespace

std::string generate_subscription(const SubscriptionShape& shape) {
  Random random(shape.seed);
  std::string out;
  // A rough estimate to avoid repeated growth: 3.6 MB for the default shape. The string still
  // grows if it falls short.
  out.reserve(shape.nodes * 260 + shape.rules * 50);
  out +=
      "port: 7890\nsocks-port: 7891\nallow-lan: true\nmode: Rule\nlog-level: info\n"
      "external-controller: 0.0.0.0:9090\nunified-delay: true\n"
      "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: fake-ip\n"
      "  nameserver: [223.5.5.5, 119.29.29.29]\n"
      "  fallback: ['https://1.1.1.1/dns-query', 'tls://8.8.8.8:853']\n";

  out += "proxies:\n";
  for (std::size_t i = 0; i < shape.nodes; ++i) append_node(out, random, i);

  std::vector<std::string> all_names;
  std::vector<std::vector<std::string>> by_region(kRegions.size());
  // Must use the same remainder as node_name(), or nodes would land in another region's group.
  for (std::size_t i = 0; i < shape.nodes; ++i) {
    all_names.push_back(written_name(i));
    by_region[i % kRegions.size()].push_back(written_name(i));
  }
  std::vector<std::string> region_groups;
  for (const Region& region : kRegions) {
    region_groups.push_back(std::string(region.flag) + " " + std::string(region.local_name) +
                            "节点");
  }

  out += "proxy-groups:\n";
  std::vector<std::string> first_members = {std::string(kAutoGroup), std::string(kManualGroup)};
  first_members.insert(first_members.end(), region_groups.begin(), region_groups.end());
  first_members.push_back("DIRECT");
  append_group(out, kFirstGroup, "select", first_members);
  append_group(out, kAutoGroup, "url-test", all_names);
  std::vector<std::string> every_third;
  // Steps through indexes divisible by three, so these are all ss nodes with double-quoted names:
  // 3,334 of 10,000.
  for (std::size_t i = 0; i < all_names.size(); i += 3) every_third.push_back(all_names[i]);
  append_group(out, kManualGroup, "select", every_third);
  for (std::size_t r = 0; r < kRegions.size(); ++r) {
    // Region groups list only every fourth node: panels pick their best.
    std::vector<std::string> picked;
    // With 10,000 nodes a region has 1,250, of which 313 are listed.
    for (std::size_t k = 0; k < by_region[r].size(); k += 4) picked.push_back(by_region[r][k]);
    append_group(out, region_groups[r], "url-test", picked);
  }
  append_group(out, kDirectGroup, "select", {"DIRECT", std::string(kFirstGroup)});
  append_group(out, kAdGroup, "select", {"REJECT", "DIRECT"});
  append_group(out, kFinalGroup, "select", {std::string(kFirstGroup), "DIRECT"});

  out += "rules:\n";
  // Adding 2 to i avoids subtracting from an unsigned count, which would wrap for 0 or 1. The two
  // closing rules are written in any case, so 20,000 means 19,998 random ones plus these.
  for (std::size_t i = 0; i + 2 < shape.rules; ++i) out += "  - " + rule(random, i) + "\n";
  out += "  - GEOIP,CN," + std::string(kDirectGroup) + "\n";
  // Has to stay last: rules are tried in order and MATCH accepts everything.
  out += "  - MATCH," + std::string(kFinalGroup) + "\n";
  return out;
}

}  // namespace norvel::bench
