#include "core/profile/yaml/fast_reader.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/profile/yaml/libyaml_reader.hpp"
#include "core/profile/yaml/parse.hpp"

namespace norvel::yaml {
namespace {

using namespace std::string_view_literals;

std::string_view style_name(ScalarStyle style) {
  switch (style) {
    case ScalarStyle::Plain:
      return "plain";
    case ScalarStyle::SingleQuoted:
      return "single";
    case ScalarStyle::DoubleQuoted:
      return "double";
    case ScalarStyle::Literal:
      return "literal";
    case ScalarStyle::Folded:
      return "folded";
  }
  return "?";
}

void append_escaped(std::string_view text, std::string& out) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", byte);
      out += code;
    } else {
      out += c;
    }
  }
}

// Everything the two readers must agree on, one node a line, in order.
void describe(const Node& node, std::size_t depth, std::string& out) {
  out.append(2 * depth, ' ');
  out += node.is_mapping() ? "mapping" : node.is_sequence() ? "sequence" : "scalar";
  out += ' ';
  out += style_name(node.style());
  if (node.read_as_plain_line()) out += " plain-line";
  out += " tag=\"";
  append_escaped(node.tag(), out);
  out += "\" text=\"";
  append_escaped(node.text(), out);
  out += "\"\n";
  if (node.is_mapping()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      describe(node.key_at(i), depth + 1, out);
      describe(node.value_at(i), depth + 1, out);
    }
  } else if (node.is_sequence()) {
    for (const Node& item : node.items()) describe(item, depth + 1, out);
  }
}

std::string describe(const Document& doc) {
  std::string out;
  describe(doc.root(), 0, out);
  return out;
}

// The first line where two descriptions differ, for a short failure message.
std::string first_difference(std::string_view fast, std::string_view reference) {
  std::size_t line = 1;
  while (true) {
    std::size_t a = fast.find('\n');
    std::size_t b = reference.find('\n');
    std::string_view fast_line = fast.substr(0, a);
    std::string_view reference_line = reference.substr(0, b);
    if (fast_line != reference_line) {
      return "node " + std::to_string(line) + ": fast reader `" + std::string(fast_line) +
             "`, libyaml `" + std::string(reference_line) + "`";
    }
    if (a == std::string_view::npos || b == std::string_view::npos) return "";
    fast.remove_prefix(a + 1);
    reference.remove_prefix(b + 1);
    ++line;
  }
}

struct Verdict {
  bool taken = false;   // the fast reader read the text
  std::string problem;  // empty when it declined, or read what libyaml reads
};

// The fast reader may decline any text; what it reads, libyaml must read
// too, into the same tree.
Verdict judge(std::string_view text, const ParseOptions& options = {}) {
  std::optional<Document> fast = fast_read(text, options);
  if (!fast) return {};
  auto reference = read_with_libyaml(text, options);
  if (!reference) {
    return {true, "libyaml refuses what the fast reader took: " + reference.error().message};
  }
  return {true, first_difference(describe(*fast), describe(*reference))};
}

std::string printable(std::string_view text) {
  std::string out;
  append_escaped(text, out);
  return out;
}

// The shapes panels write: the fast reader must take every one, and read
// it as libyaml does.
TEST(FastReader, ReadsTheCommonShapesAsLibyamlDoes) {
  for (std::string_view text :
       {""sv,
        "# nothing but a comment\n\n   \n"sv,
        "port: 7890\nmode: rule\n"sv,
        "a: b"sv,  // no final line feed
        "proxies:\n- a\n- b\nrules:\n  - c\n  -   d\n"sv,
        "- name: a\n  type: ss\n  udp: true\n- name: b\n"sv,
        "- - a\n  - b\n- - - c\n"sv,
        "-\n  a: 1\n-\n- # comment\n  - x\n-"sv,
        "a:\nb:   \nc: # comment\nd:\n  e:\n    f: 1\n  g: [x]\n"sv,
        "a:\n- b:\n  - c\n  d: e\n- f:\n- g\n"sv,
        "  indented: 1\n  root: 2\n"sv,
        "- {name: \"🇭🇰 香港 01\", type: ss, server: 1.2.3.4, port: 443, udp: true}\n"sv,
        "p: [a, b]\nq: {}\nr: []\ns: { }\nt: [ ]\nu: [a, b,]\nv: {a: 1,}\n"sv,
        "p: {a: [1, {b: c}], d: {}, e: [[], [x]]}\n"sv,
        "j: {\"k\":v, 'q':w, \"n\":[1], \"m\":\"s\"}\n"sv,
        "flow colons: {k: v:w, u: http://h:80/p, t: a :b}\nlist: [a:b, 'x', y]\n"sv,
        "dashes: [-, -x, -1, {-: -}]\n-: block key\n"sv,
        "comment: b # comment\nhash: d#e\n# full line\n    # indented\nnext: f\n"sv,
        "spaces:   inner   words   \nkey with spaces : 1\n"sv,
        "url: http://x:8080/p?q=1&r=*!|>%@`\nrule: DOMAIN-SUFFIX,a.com,🚀 节点选择\n"sv,
        "block: b[c]{d},e\nnot a key: key:value\nmarkers: ---\ndots: ...\n"sv,
        "'single': 'it''s: # x'\n\"double\" : \"\"\nempty: ''\n"sv,
        "escapes: \"q\\\" b\\\\ n\\n t\\t s\\/ e\\u00e9 E\\U0001F600 x\\x41 0\\0 a\\a\"\n"sv,
        "more: \"\\b\\v\\f\\r\\e\\ \\N\\_\\L\\P\"\n"sv,
        "names: ['🇯🇵 日本', \"東京\", 한국 01, Ελλάδα]\n"sv,
        "types: [-1, -.inf, ~, null, true, 0x1F, 1e3, '0123']\n"sv,
        "dup: 1\nother: 2\ndup: 3\n'dup': 4\n"sv,
        "quoted: [\"a, b\", 'c]d', \"{e}\"]\n"sv}) {
    Verdict verdict = judge(text);
    EXPECT_EQ(verdict.problem, "") << printable(text);
    EXPECT_TRUE(verdict.taken) << "declined: " << printable(text);
  }
}

// Texts around the edges of the plain shapes, and texts libyaml reads in
// ways of its own or refuses: the fast reader may decline them, but what it
// reads must match.
TEST(FastReader, NeverReadsDifferentlyFromLibyaml) {
  for (std::string_view text :
       {// tabs, CRs, byte order marks, bad or refused characters
        "a:\tb\n"sv, "a: b\tc\n"sv, "\ta: 1\n"sv, "a: 'x\ty'\n"sv, "a: 1\r\nb: 2\r\n"sv,
        "a: 1\rb: 2\n"sv, "\uFEFFa: 1\n"sv, "a: x\xEF\xBB\xBFy\n"sv, "a: \xC3\n"sv,
        "a: \xC0\xAF\n"sv, "a: \xED\xA0\x80\n"sv, "a: \xF4\x90\x80\x80\n"sv, "a: \x01\n"sv,
        "a: \x7F\n"sv, "a: \xC2\x85 b\n"sv, "a: \xE2\x80\xA8\n"sv, "a: \xEF\xBF\xBE\n"sv,
        "a: b\0c\n"sv,
        // what a value may not be
        "a: b: c\n"sv, "a: - b\n"sv, "a: -\n"sv, "a: @x\n"sv, "a: `x\n"sv, "a: %x\n"sv, "a: ?x\n"sv,
        "a: :x\n"sv, "a: ]\n"sv, "a: ,\n"sv, "a: 'x' y\n"sv, "a: [x] y\n"sv, "a: \"x\"#c\n"sv,
        "a: [x]#c\n"sv, "a:b\n"sv, "a:#b\n"sv, "'a':b\n"sv,
        // flow edge cases
        "a: [a:b]\n"sv, "a: {a:b}\n"sv, "a: [a:]\n"sv, "a: {a:?}\n"sv, "a: [a:?b]\n"sv,
        "a: [a:,b]\n"sv, "a: [a: b]\n"sv, "a: {a, b: c}\n"sv, "a: {a: }\n"sv, "a: {\"a\":}\n"sv,
        "a: [,]\n"sv, "a: [a,,b]\n"sv, "a: [a #b]\n"sv, "a: [- a]\n"sv, "a: [-:]\n"sv,
        "a: [a, b\n  ]\n"sv, "a: {b: c\n}\n"sv, "a: [a]]\n"sv, "a: {a: b: c}\n"sv,
        "a: {[a]: b}\n"sv, "a: {\"k\" v}\n"sv, "a: {'k', v}\n"sv, "a: {? a}\n"sv, "a: [a[b]]\n"sv,
        "a: {a: [b]c}\n"sv,
        // lines that continue a scalar, and wrong indentation
        "a: b\n  c\n"sv, "- a\n  - b\n"sv, "- a\n b\n"sv, "a: b\n\n  c: d\n"sv,
        "a:\n    b: 1\n  c: 2\n"sv, "a: 1\n b: 2\n"sv, "a:\n  - x\n  b: 1\n"sv, "- a: 1\n b: 2\n"sv,
        "a:\n  - x\n- y\n"sv, "a: 1\n- b\n"sv, "- a\nb: 1\n"sv, "a:\n  b\n"sv, "a:\n  [b]\n"sv,
        "a:\n  'b'\n"sv, "a: 'x\n  y'\n"sv, "a: \"x\\\n  y\"\n"sv, "a: \"x\n"sv, "a: 'x\n"sv,
        "  a: 1\nb: 2\n"sv,
        // escapes libyaml refuses or reads differently
        "a: \"\\ud83d\\ude00\"\n"sv, "a: \"\\q\"\n"sv, "a: \"\\'\"\n"sv, "a: \"\\x4\"\n"sv,
        "a: \"\\U00110000\"\n"sv, "a: \"\\u00G0\"\n"sv,
        // the rest of YAML
        "a: &x 1\nb: *x\n"sv, "a: !!str 1\n"sv, "a: !x 1\n"sv, "a: |\n  x\n"sv, "a: >\n  x\n"sv,
        "? a\n: b\n"sv, "%YAML 1.1\n---\na: 1\n"sv, "---\na: 1\n"sv, "a: 1\n...\n"sv,
        "--- a: 1\n"sv, "---a: 1\n"sv, "...a: 1\n"sv, "a: 1\n---\nb: 2\n"sv, "[a, b]\n"sv,
        "{a: 1}\n"sv, "just text\n"sv, "'quoted'\n"sv, "- -\n"sv, "- - -\n"sv, "-: -\n"sv}) {
    EXPECT_EQ(judge(text).problem, "") << printable(text);
  }
  // Refused bytes at each place of a long line, which is checked eight bytes at a time.
  for (char refused : {'\0', '\x01', '\t', '\r', '\x1F', '\x7F', '\x80', '\xFF'}) {
    for (std::size_t at = 5; at < 13; ++at) {
      std::string text = "key: 0123456789abcdef\n";
      text[at] = refused;
      EXPECT_EQ(judge(text).problem, "") << printable(text);
    }
  }
  // Keys whose ':' is further from their start than libyaml looks.
  const std::string long_key(1100, 'k');
  for (const std::string& text :
       {"\"" + long_key + "\": 1\n", long_key + ": 1\n", "a: {" + long_key + ": 1}\n"}) {
    EXPECT_EQ(judge(text).problem, "") << text;
  }
}

TEST(FastReader, MergesKeysAndCollapsesDuplicatesAsLibyamlDoes) {
  std::string_view text =
      "node:\n  <<: {type: ss, port: 1}\n  port: 2\n  port: 3\n"
      "list: [{<<: [{a: 1}, {b: 2}], a: 0}]\n";
  for (bool resolve : {false, true}) {
    Verdict verdict = judge(text, {.resolve_merge_keys = resolve});
    EXPECT_TRUE(verdict.taken);
    EXPECT_EQ(verdict.problem, "") << "resolve_merge_keys " << resolve;
  }
}

// The nesting limit stays libyaml's reader's: the fast reader takes a
// document exactly as deep as allowed and leaves a deeper one to it.
TEST(FastReader, NestsAsDeepAsAllowedAndNoDeeper) {
  auto flow = [](std::size_t levels) {
    return "a: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n";
  };
  auto block = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "- ";
    return text + "x\n";
  };
  for (const std::string& deepest : {flow(kMaxDepth), block(kMaxDepth)}) {
    Verdict verdict = judge(deepest);
    EXPECT_TRUE(verdict.taken) << deepest;
    EXPECT_EQ(verdict.problem, "") << deepest;
  }
  for (const std::string& deeper : {flow(kMaxDepth + 1), block(kMaxDepth + 1)}) {
    EXPECT_FALSE(fast_read(deeper, {}).has_value()) << deeper;
    auto doc = parse(deeper);
    ASSERT_FALSE(doc.has_value()) << deeper;
    EXPECT_NE(doc.error().message.find("nesting deeper than"), std::string::npos);
  }
}

// A subscription as panels write it, in every style the fast reader takes.
constexpr std::string_view kSubscription = R"(# generated by the panel
port: 7890
socks-port: 7891
allow-lan: false
mode: rule
log-level: info
external-controller: 127.0.0.1:9090
dns:
  enable: true
  nameserver: [223.5.5.5, 'tls://1.1.1.1:853', "https://dns.example/dns-query"]
  fallback-filter: {geoip: true, ipcidr: [240.0.0.0/4]}

proxies:
  - {name: "🇭🇰 香港 01", type: ss, server: hk.example.net, port: 443, cipher: aes-128-gcm, password: "0123", udp: true}
  - {"name": "JSON 风格", "type": "ss", "server": "1.2.3.4", "port": 8388, "udp": false}
  - name: 日本 02
    type: vmess
    server: jp.example.net
    port: 8443
    uuid: 'b831381d-6324-4d53-ad4f-8cda48b30811'
    alterId: 0
    network: ws
    ws-opts:
      path: /ws?ed=2048
      headers:
        Host: cdn.example.org
  - name: 'US #3'   # a comment after a quoted name
    type: trojan
    server: us.example.net
    port: "443"
    password: it's:plain
    alpn: [h2, http/1.1]
    sni: us.example.com
proxy-groups:
- name: 🚀 节点选择
  type: select
  proxies:
  - ♻️ 自动选择
  - "🇭🇰 香港 01"
  - DIRECT
- {name: ♻️ 自动选择, type: url-test, url: 'http://www.gstatic.com/generate_204', interval: 300, proxies: ["🇭🇰 香港 01", 日本 02, 'US #3']}
rules:
  - DOMAIN-SUFFIX,example.com,🚀 节点选择
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - 'MATCH,🚀 节点选择'
)";

// splitmix64: the same mutants with every standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::size_t below(std::size_t bound) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>((z ^ (z >> 31)) % bound);
  }

 private:
  std::uint64_t state_;
};

// A few bytes deleted, inserted or replaced, most of them characters that
// mean something to YAML: each mutant is a shape the fast reader either
// knows or must decline.
TEST(FastReader, MutatedSubscriptionsAreDeclinedOrReadAsLibyamlReadsThem) {
  Verdict original = judge(kSubscription);
  ASSERT_TRUE(original.taken);
  ASSERT_EQ(original.problem, "");
  constexpr std::string_view kSignificant = ": -#'\"{}[],\n\t!&*|>?%@`\\.~0a\r\x85\xE4";
  constexpr int kMutants = 4000;
  Random random(20240611);
  int taken = 0;
  for (int i = 0; i < kMutants; ++i) {
    std::string text(kSubscription);
    for (std::size_t edits = 1 + random.below(3); edits > 0; --edits) {
      std::size_t at = random.below(text.size());
      char c = kSignificant[random.below(kSignificant.size())];
      switch (random.below(3)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text[at] = c;
          break;
      }
    }
    Verdict verdict = judge(text);
    ASSERT_EQ(verdict.problem, "") << "mutant " << i << ":\n" << printable(text);
    taken += verdict.taken ? 1 : 0;
  }
  // Both ways must be exercised for the comparison to mean anything.
  EXPECT_GT(taken, kMutants / 4);
  EXPECT_LT(taken, kMutants * 3 / 4);
}

}  // namespace
}  // namespace norvel::yaml
