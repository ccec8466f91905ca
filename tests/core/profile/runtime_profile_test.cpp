/*
 * Checks how a YAML proxy subscription is turned into the profile the client runs: which nodes,
 * group members and rules survive, what is rewritten and how removals are counted. Tests feed
 * subscription text through the builder with one fixed set of parameters, then parse the generated
 * text again and compare the result, so they judge what a YAML reader would see and not the exact
 * layout. Where a node is dropped, the statistics returned next to the text must agree with it.
 * The fixture near the end runs the builder under an isolated home and reads the diagnostic log it
 * leaves there.
 */
#include "core/profile/runtime_profile.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/profile/yaml/parse.hpp"
#include "support/temp_env.hpp"

namespace norvel::core {
namespace {

using yaml::Document;
using yaml::Node;

ProfileParams params() {
  return {"127.0.0.1", std::string(64, 'f'), "warning", 7890, 9090};
}

// EXPECT is used because the ASSERT macros need a function returning void. On failure the caller
// gets an empty profile, so the test goes on and later expectations may fail as well; the first
// message, with the error and the input, is the one to read.
RuntimeProfile build_ok(std::string_view subscription) {
  auto profile = build_runtime_profile_with_stats(subscription, params());
  EXPECT_TRUE(profile.has_value()) << (profile ? "" : profile.error().debug()) << "\n"
                                   << subscription;
  return profile ? std::move(*profile) : RuntimeProfile{};
}

// Callers pass the text of a temporary profile, as in reparse(build_ok(...).text), so the returned
// Document has to stay valid after that string is gone. A failed parse yields an empty Document.
Document reparse(const std::string& text) {
  auto doc = yaml::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message) << "\n" << text;
  return doc ? std::move(*doc) : Document{};
}

// A null pointer gives an empty list, so a missing sequence and an empty one look the same to the
// caller. Only the text is kept: a quoted and a plain 12 compare equal here, and tests that care
// about quoting must look at type or style.
std::vector<std::string> texts(const Node* sequence) {
  std::vector<std::string> out;
  if (!sequence) return out;
  for (const Node& item : sequence->items()) out.emplace_back(item.text());
  return out;
}

// Keys come back in document order, and the vectors are compared element by element, so a key that
// moved fails a test just like one that is missing.
std::vector<std::string> keys(const Node& mapping) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < mapping.size(); ++i) out.emplace_back(mapping.key_at(i).text());
  return out;
}

using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Flattens the groups to name and member pairs in document order, which lets a test check the
// place of PROXY as well as its content. The document must have a proxy-groups key and each group
// a name, since both are dereferenced directly; a group without proxies gives an empty member
// list.
Groups groups_of(const Document& doc) {
  Groups out;
  for (const Node& group : doc.root().find("proxy-groups")->items()) {
    out.emplace_back(group.find("name")->text(), texts(group.find("proxies")));
  }
  return out;
}

// The input holds mixed-port twice, at the second and the last place. The key list expects it
// once, at its first place, and with the client's value instead of 1 or 2. The four client
// settings and proxy-groups that the input lacks or holds are told apart by position: those
// already there stay put, the others are appended.
TEST(RuntimeProfile, ClientOwnedKeysReplaceTheServicesInPlace) {
  RuntimeProfile profile = build_ok(
      "port: 7000\nmixed-port: 1\nmode: Global\nproxies: []\nsecret: old\nmixed-port: 2\n");
  Document out = reparse(profile.text);
  const Node& root = out.root();
  EXPECT_EQ(keys(root), (std::vector<std::string>{"port", "mixed-port", "mode", "proxies", "secret",
                                                  "external-controller", "log-level", "allow-lan",
                                                  "proxy-groups"}))
      << "existing keys keep their place, new ones follow in order";
  EXPECT_EQ(root.find("mixed-port")->as_int(), 7890) << "a plain number, not text";
  EXPECT_EQ(root.find("external-controller")->string_value(), "127.0.0.1:9090");
  EXPECT_EQ(root.find("secret")->string_value(), std::string(64, 'f'));
  EXPECT_EQ(root.find("log-level")->string_value(), "warning");
  EXPECT_EQ(root.find("allow-lan")->as_bool(), false);
  EXPECT_EQ(root.find("mode")->string_value(), "rule");
}

TEST(RuntimeProfile, PortRules) {
  struct Case {
    std::string_view fields;
    // Zero is a third state: the node is kept because of its ports range, and there is no single
    // port to compare. Any other number is the value the port must have in the output.
    std::optional<std::int64_t> written;  // nothing: the node is dropped
  };
  // Each entry is pasted into a flow mapping, so it may hold several fields. Hexadecimal is
  // accepted (0x1BB is 256 + 176 + 11 = 443), a leading zero is not, and quoted text must be bare
  // digits without sign or padding. A ports value counts only as non-blank text, so the plain
  // number 1000 fails, and it does not rescue a port that is present but invalid.
  const Case cases[] = {
      {"port: 443", 443},
      {"port: 65535", 65535},
      {"port: 0x1BB", 443},
      {"port: '8443'", 8443},
      {"port: !!str 8443", 8443},
      {"port: 0", {}},
      {"port: 65536", {}},
      {"port: -1", {}},
      {"port: 80.5", {}},
      {"port: true", {}},
      {"port: 0443", {}},  // octal to the engine
      {"port: '0443'", {}},
      {"port: '0'", {}},
      {"port: '+'", {}},
      {"port: ''", {}},
      {"port: '4 43'", {}},
      {"port: '65536'", {}},
      {"port: '8080 '", {}},
      {"port: '+443'", {}},
      {"port: \"\\u3000443\\t\"", {}},
      {"ports: 1000-2000", 0},
      {"ports: ' '", {}},
      {"ports: 1000", {}},
      {"port: 0, ports: 1000-2000", {}},
      {"port: ~, ports: 1000-2000", 0},  // the null goes first, then `ports` counts
      {"server: s2", {}},                // neither port nor ports
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // The case that tests a node with neither port nor ports brings its own server field, so the
    // usual one is left out to avoid writing the key twice.
    std::string server = std::string(c.fields).starts_with("server") ? "" : "server: s, ";
    RuntimeProfile profile =
        build_ok("proxies:\n  - {name: n, type: ss, " + server + std::string(c.fields) + "}\n");
    EXPECT_EQ(profile.stats.proxies_kept, c.written ? 1u : 0u);
    if (!c.written) {
      EXPECT_EQ(profile.stats.dropped, std::vector<std::string>{"n/ss:invalid_port"});
    } else if (*c.written != 0) {
      // Cases marked zero skip this branch, since their node has no port key and the lookup would
      // return null.
      Document out = reparse(profile.text);
      const Node* port = out.root().find("proxies")->items()[0].find("port");
      // Both checks are needed. A quoted '8443' already has the right text and only the integer
      // read shows that the quotes went; 0x1BB already reads as 443 and only the text shows that
      // it was rewritten in decimal.
      EXPECT_EQ(port->as_int(), c.written) << "written as a plain integer";
      EXPECT_EQ(port->text(), std::to_string(*c.written));
    }
  }
}

// A label is name/type, with the position in the incoming list standing in for a name that is
// absent or not text, so the number 123 gives #2/ss. Positions count kept and dropped entries
// alike: the null after the kept node is #7. An absent type shows as unknown, and an entry that is
// no mapping has no type part.
TEST(RuntimeProfile, DroppedEntriesCarryLabelAndReason) {
  RuntimeProfile profile = build_ok(
      "proxies:\n"
      "  - just text\n"
      "  - {type: ss, server: s, port: 1}\n"
      "  - {name: 123, type: ss, server: s, port: 1}\n"
      "  - {name: a, server: s, port: 1}\n"
      "  - {name: b, type: ss, port: 1}\n"
      "  - {name: c, type: ss, server: ~, port: 1}\n"
      "  - {name: ok, type: vmess, server: s, port: 1}\n"
      "  - ~\n"
      "  - [name, a, type, ss]\n");
  EXPECT_EQ(profile.stats.dropped,
            (std::vector<std::string>{"#0:not_mapping", "#1/ss:missing_name", "#2/ss:missing_name",
                                      "a/unknown:missing_type", "b/ss:missing_server",
                                      "c/ss:missing_server", "#7:not_mapping", "#8:not_mapping"}));
  EXPECT_EQ(profile.stats.proxies_total, 9u);
  EXPECT_EQ(profile.stats.proxies_kept, 1u);
  EXPECT_EQ(profile.stats.dropped_count, 8u);
  // Only the null server of node c counts. The null list entry is reported as a dropped node
  // instead, so it is not counted twice.
  EXPECT_EQ(profile.stats.proxy_nulls_removed, 1u);
  Document out = reparse(profile.text);
  ASSERT_EQ(out.root().find("proxies")->size(), 1u);
  EXPECT_EQ(out.root().find("proxies")->items()[0].find("name")->text(), "ok");
}

// Nulls are removed at any depth shown here: plugin, x and two list items make four for the nodes,
// while url and one member make two for the groups. A member survives if it names a kept node,
// another group, even one declared later, or a built-in target such as DIRECT. The dropped node
// gone and the number 12 match none of these.
TEST(RuntimeProfile, NullsAndDanglingGroupMembersAreRemoved) {
  RuntimeProfile profile = build_ok(
      "proxies:\n"
      "  - {name: a, type: ss, server: s, port: 1, plugin: ~, opts: {x: ~, list: [1, ~, null]}}\n"
      "  - {name: gone, type: ss, server: s, port: 0}\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, url: ~, proxies: [a, ~, gone, DIRECT, Other, 12, PASS]}\n"
      "  - {name: Other, type: select, proxies: [REJECT-DROP, REJECT]}\n");
  EXPECT_EQ(profile.stats.proxy_nulls_removed, 4u);
  EXPECT_EQ(profile.stats.group_nulls_removed, 2u);
  EXPECT_EQ(profile.stats.group_members_removed, 2u) << "the dropped node and the number";
  Document out = reparse(profile.text);
  const Node& node = out.root().find("proxies")->items()[0];
  EXPECT_EQ(keys(node), (std::vector<std::string>{"name", "type", "server", "port", "opts"}));
  EXPECT_EQ(node.find("opts")->find("list")->size(), 1u);
  EXPECT_EQ(groups_of(out), (Groups{{"PROXY", {"a"}},
                                    {"G", {"a", "DIRECT", "Other", "PASS"}},
                                    {"Other", {"REJECT-DROP", "REJECT"}}}));
  // G is at index 1 because the added PROXY group takes index 0.
  EXPECT_EQ(out.root().find("proxy-groups")->items()[1].find("url"), nullptr);
}

// The selector group must be named PROXY and offer the kept nodes, or, when none is kept, whatever
// members can be found. Each case runs the same single rule, so the table also shows how the rule
// target follows the outcome.
TEST(RuntimeProfile, SelectorGroup) {
  constexpr std::string_view kNodes =
      "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n"
      "  - {name: '0123', type: ss, server: s, port: 2}\n";
  // The node has no port, so it is dropped and the build goes on with no kept node.
  constexpr std::string_view kBrokenNodes = "proxies:\n  - {name: a, type: ss, server: s}\n";
  struct Case {
    std::string_view what;
    std::string_view proxies;
    std::string_view groups;
    // Order counts. An existing PROXY group stays at its place, a new one comes first, and groups
    // left without members disappear, as Empty does below, or Auto when its only member was the
    // dropped node a.
    Groups expected;
    std::string_view rule_after;  // of "MATCH,Auto"
  };
  const Case cases[] = {
      {"an existing PROXY group gets every kept node",
       kNodes,
       "  - {name: Auto, type: url-test, proxies: [a]}\n"
       "  - {name: PROXY, type: select, proxies: [Auto, DIRECT]}\n",
       {{"Auto", {"a"}}, {"PROXY", {"a", "0123"}}},
       "MATCH,PROXY"},
      {"without kept nodes an existing PROXY group stays as it is",
       kBrokenNodes,
       "  - {name: PROXY, type: select, proxies: [DIRECT]}\n",
       {{"PROXY", {"DIRECT"}}},
       "MATCH,PROXY"},
      {"a new PROXY group comes first with every kept node",
       kNodes,
       "  - {name: Auto, type: url-test, proxies: [a]}\n",
       {{"PROXY", {"a", "0123"}}, {"Auto", {"a"}}},
       "MATCH,PROXY"},
      {"without kept nodes a new group borrows the first non-empty member list",
       kBrokenNodes,
       "  - {name: Empty, type: select, proxies: []}\n"
       "  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
       "  - {name: H, type: select, proxies: [PASS]}\n",
       {{"PROXY", {"DIRECT", "REJECT"}}, {"G", {"DIRECT", "REJECT"}}, {"H", {"PASS"}}},
       "MATCH,PROXY"},
      {"without nodes or members there is no PROXY group",
       kBrokenNodes,
       "  - {name: Auto, type: select, proxies: [a]}\n",
       {},
       "MATCH,Auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Document out = reparse(build_ok(std::string(c.proxies) + "proxy-groups:\n" +
                                    std::string(c.groups) + "rules:\n  - MATCH,Auto\n")
                               .text);
    EXPECT_EQ(groups_of(out), c.expected);
    for (const Node& group : out.root().find("proxy-groups")->items()) {
      if (group.find("name")->text() != "PROXY") continue;
      EXPECT_EQ(keys(group), (std::vector<std::string>{"name", "type", "proxies"}));
      EXPECT_EQ(group.find("type")->text(), "select");
      for (const Node& member : group.find("proxies")->items()) {
        // The node named '0123' is the telling one: written without quotes it would be read back
        // as an integer, and the member would no longer be a name.
        EXPECT_EQ(member.type(), yaml::ValueType::String) << "names keep their quoting";
      }
    }
    EXPECT_EQ(texts(out.root().find("rules")), std::vector<std::string>{std::string(c.rule_after)})
        << "rules naming the first group or nothing go through PROXY when there is one";
  }
  // Without a proxy-groups key in the input there is still one in the output, so the pointer can
  // be dereferenced here.
  Document no_groups = reparse(build_ok(kBrokenNodes).text);
  EXPECT_EQ(no_groups.root().find("proxy-groups")->size(), 0u) << "an empty list is set";
}

// The target is the last field once a trailing option such as no-resolve or src is set aside, and
// commas inside parentheses do not split fields. Padding around the target, including non-breaking
// and ideographic spaces, is ignored when matching and goes away with the replacement, while the
// other fields keep theirs. Names are case-sensitive, so auto names nothing and is redirected. A
// rule with no field left for a target, and a SUB-RULE, stay as they are.
TEST(RuntimeProfile, RulesNamingTheFirstGroupGoThroughTheSelector) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"MATCH,Auto", "MATCH,PROXY"},
      {"DOMAIN-KEYWORD,video, Auto", "DOMAIN-KEYWORD,video,PROXY"},
      {"GEOIP,CN,Auto,no-resolve", "GEOIP,CN,PROXY,no-resolve"},
      {"IP-CIDR, 10.0.0.0/8 ,Auto , NO-RESOLVE", "IP-CIDR, 10.0.0.0/8 ,PROXY, NO-RESOLVE"},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),Auto", "AND,((DOMAIN,a.com),(NETWORK,UDP)),PROXY"},
      {"DOMAIN-SUFFIX,a.com,\u00A0Auto\u3000", "DOMAIN-SUFFIX,a.com,PROXY"},
      {"DOMAIN,a.com,Other", "DOMAIN,a.com,Other"},
      {"DOMAIN,a.com,auto", "DOMAIN,a.com,PROXY"},  // names nothing
      {"DOMAIN,a.com,REJECT", "DOMAIN,a.com,REJECT"},
      {"GEOIP,LAN,GLOBAL", "GEOIP,LAN,GLOBAL"},
      {"Auto,no-resolve", "Auto,no-resolve"},
      {"DOMAIN,a.com,Auto,src", "DOMAIN,a.com,PROXY,src"},
      {"SUB-RULE,(NETWORK,tcp),Auto", "SUB-RULE,(NETWORK,tcp),Auto"},
      {"Auto", "Auto"},
  };
  std::string subscription =
      "proxies:\n  - {name: a, type: ss, server: s, port: 1}\n"
      "proxy-groups:\n  - {name: Auto, type: select, proxies: [a]}\n"
      "  - {name: Other, type: select, proxies: [a]}\nrules:\n";
  // Single quotes keep the padding at the ends of a rule as part of its text; a plain scalar would
  // lose it.
  for (const auto& [rule, expected] : cases) subscription += "  - '" + std::string(rule) + "'\n";
  // Entries that are not text must pass through without being dropped, which is why the size below
  // is two more than the table.
  subscription += "  - 12\n  - [MATCH, Auto]\n";

  Document out = reparse(build_ok(subscription).text);
  const Node& rules = *out.root().find("rules");
  // Fatal on purpose, because the loop indexes the list by table position.
  ASSERT_EQ(rules.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rules.items()[i].text(), cases[i].second) << cases[i].first;
    EXPECT_EQ(rules.items()[i].style(), yaml::ScalarStyle::SingleQuoted);
  }
  EXPECT_EQ(rules.items()[std::size(cases)].as_int(), 12);

  // Here PROXY itself is the first group, so Auto is merely another existing group and the rule
  // keeps its target.
  Document proxy_first = reparse(build_ok("proxy-groups:\n  - {name: PROXY, proxies: [DIRECT]}\n"
                                          "  - {name: Auto, type: select, proxies: [DIRECT]}\n"
                                          "rules: ['MATCH,Auto']\n")
                                     .text);
  EXPECT_EQ(texts(proxy_first.root().find("rules")), std::vector<std::string>{"MATCH,Auto"});
}

// The values are picked so that a careless rewrite changes their type: "0123", 'true', "null",
// "1e3" and !!str 12 would become a number, boolean or null without their quotes or tag.
TEST(RuntimeProfile, UntouchedPartsKeepTheirMeaning) {
  std::string_view subscription =
      "dns:\n  enable: true\n  nameserver: [223.5.5.5, 'tls://1.1.1.1']\n"
      "  fallback-filter: {geoip: false, ipcidr: [240.0.0.0/4]}\n"
      "proxies:\n"
      "  - name: \"🇭🇰 香港 01\"\n    type: ss\n    server: hk.example.net\n    port: 443\n"
      "    password: \"0123\"\n    cipher: 'true'\n    plugin-opts: {mode: \"null\", host: "
      "\"1e3\"}\n"
      "    obfs: !!str 12\n"
      "  - {name: 日本 東京, type: trojan, server: jp.example.net, port: 8443, sni: \"007\"}\n"
      "rules:\n  - DOMAIN,example.com,DIRECT\n";
  auto original = yaml::parse(subscription);
  ASSERT_TRUE(original.has_value());
  RuntimeProfile profile = build_ok(subscription);
  Document out = reparse(profile.text);

  EXPECT_TRUE(equivalent(*original->root().find("dns"), *out.root().find("dns")));
  EXPECT_TRUE(equivalent(*original->root().find("proxies"), *out.root().find("proxies")));
  EXPECT_TRUE(equivalent(*original->root().find("rules"), *out.root().find("rules")));
  EXPECT_NE(profile.text.find("name: \"🇭🇰 香港 01\""), std::string::npos) << profile.text;
  // The leading dash means this matches the member list of the added PROXY group; in the node
  // itself the text follows the name key.
  EXPECT_NE(profile.text.find("- 日本 東京\n"), std::string::npos) << "written unescaped";
  EXPECT_NE(profile.text.find("password: \"0123\""), std::string::npos);
}

// Node a has its type, server and port only through the merge, so checking before merging would
// drop it. Node b shows the other direction: its own port 0 wins over the merged 443 and gets it
// dropped. Merged keys stand where the merge key stood, ahead of name.
TEST(RuntimeProfile, NodesBuiltWithMergeKeysAreSeenWhole) {
  RuntimeProfile profile = build_ok(
      "base: &base {type: ss, server: s, port: 443, cipher: aes-128-gcm}\n"
      "proxies:\n  - <<: *base\n    name: a\n  - {<<: *base, name: b, port: 0}\n");
  EXPECT_EQ(profile.stats.proxies_kept, 1u);
  EXPECT_EQ(profile.stats.dropped, std::vector<std::string>{"b/ss:invalid_port"});
  Document out = reparse(profile.text);
  EXPECT_EQ(keys(out.root().find("proxies")->items()[0]),
            (std::vector<std::string>{"type", "server", "port", "cipher", "name"}));
}

TEST(RuntimeProfile, ErrorsAreInternalWithTheirCause) {
  // Ten scalars at a, then nine levels that each repeat the one before ten times: fully expanded,
  // j would hold 10^10 scalars from a few hundred bytes of input.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev = "*" + std::string(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + std::string(1, c) + " [" + prev;
    for (int k = 0; k < 9; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  const std::pair<std::string, std::string_view> cases[] = {
      {"a: [1, 2\n", "yaml parse: "},
      {laughs, "yaml parse: aliases expand beyond"},
      {"a: " + std::string(5000, '[') + std::string(5000, ']'), "yaml parse: nesting deeper than"},
      {"- a\n- b\n", "yaml top is not mapping"},
      {"just text", "yaml top is not mapping"},
      {"", "yaml top is not mapping"},
  };
  // Messages are compared by prefix, so the parser may add details behind it. An empty input
  // parses to a null root and therefore fails at the mapping check, not in the parser.
  for (const auto& [input, message] : cases) {
    auto profile = build_runtime_profile(input, params());
    // Only the start of the input is printed, as the nested case alone is 10,000 brackets long.
    ASSERT_FALSE(profile.has_value()) << input.substr(0, 60);
    EXPECT_EQ(profile.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(profile.error().message().starts_with(message)) << profile.error().message();
  }
}

// GoogleTest creates a new fixture object for each test, so each starts with its own home and no
// log from another test. A log file that does not exist reads as an empty string, which lets a
// test state that nothing was written.
class ProfileDiagnostic : public ::testing::Test {
 protected:
  std::string diagnostic_log() const {
    auto path = home_.log_dir() / "diagnostic.log";
    return std::filesystem::exists(path) ? testing::read_text(path) : std::string{};
  }

  testing::IsolatedHome home_;
};

// One node without a server, ten plain strings and one good node give 12 in total, 11 dropped. The
// log lists eight labels, the first and #1 to #7, then dots, while dropped_count still gives the
// full number. The tab inside the first name appears as a space.
TEST_F(ProfileDiagnostic, ShowsEightLabelsAndMarksTheRest) {
  std::string subscription = "proxies:\n  - {name: \"a\\tb\", type: ss}\n";
  for (int i = 1; i < 11; ++i) subscription += "  - broken\n";
  subscription += "  - {name: ok, type: ss, server: s, port: 1}\n";
  ASSERT_TRUE(build_runtime_profile(subscription, params()).has_value());

  std::string log = diagnostic_log();
  EXPECT_NE(log.find("\tconfig sanitize proxies_total=12 proxies_kept=1 proxy_nulls_removed=0 "
                     "dropped_count=11 dropped=a b/ss:missing_server|#1:not_mapping|"
                     "#2:not_mapping|#3:not_mapping|#4:not_mapping|#5:not_mapping|"
                     "#6:not_mapping|#7:not_mapping|... group_nulls_removed=0 "
                     "group_members_removed=0 groups_removed=0 rules_redirected=0 "
                     "unknown_types=0 duplicate_names=0\n"),
            std::string::npos)
      << log;
}

// The unremarkable profile has to be built first, since both builds write to the same log. It
// gains a PROXY group on the way, which shows that an addition alone writes no entry. In the
// second build no node is dropped, so the label list is a single dash, and the member nowhere is
// what triggers the entry.
TEST_F(ProfileDiagnostic, WrittenOnlyWhenSomethingWasRemoved) {
  std::string clean =
      "proxies: [{name: a, type: ss, server: s, port: 1}]\n"
      "proxy-groups: [{name: G, type: select, proxies: [a]}]\n";
  ASSERT_TRUE(build_runtime_profile(clean, params()).has_value());
  EXPECT_EQ(diagnostic_log(), "");

  std::string dangling =
      "proxies: [{name: a, type: ss, server: s, port: 1}]\n"
      "proxy-groups: [{name: G, type: select, proxies: [a, nowhere]}]\n";
  ASSERT_TRUE(build_runtime_profile(dangling, params()).has_value());
  EXPECT_NE(diagnostic_log().find("dropped_count=0 dropped=- group_nulls_removed=0 "
                                  "group_members_removed=1 groups_removed=0"),
            std::string::npos);
}

}  // namespace
}  // namespace norvel::core
