/*
 * Feeds subscription documents through the runtime profile builder and checks both the resulting
 * YAML tree and whether the engine accepts the text. The first test is a table: a document marked
 * as refused must first fail the engine's check, then it is built, parsed back, inspected by the
 * case's own function and given to the engine again. The second test only inspects the tree, to
 * see how a geo mirror changes the download addresses. Inspecting the tree matters because an
 * engine that loads a profile says nothing about which nodes, groups or rules were kept.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/profile/runtime_profile.hpp"
#include "core/profile/yaml/parse.hpp"
#include "platform/process_run.hpp"
#include "support/engine_standin.hpp"
#include "support/temp_env.hpp"

namespace norvel::core {
namespace {

using yaml::Document;
using yaml::Node;

// The engine's own check of a profile: `-t` parses it as a start would and exits.
platform::ProcessOutput engine_check(const std::filesystem::path& home, const std::string& text) {
  platform::ProcessRequest request{testing::engine_standin(),
                                   {"-d", home.string(), "-f", "-", "-t"},
                                   text,
                                   std::chrono::seconds(30)};
  auto run = platform::run_process(request);
  // This is not an ASSERT because fatal assertions need a function returning void. A process that
  // could not be run is recorded as a failure and an empty output is returned.
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().detail);
  return run ? std::move(*run) : platform::ProcessOutput{};
}

// Lists a sequence by each mapping's name, or by the item's own text, so one helper serves
// proxies, groups and rules. A null sequence gives an empty list, and a mapping without a name
// gives "?", which keeps the positions of the others.
std::vector<std::string> names_in(const Node* sequence) {
  std::vector<std::string> out;
  if (!sequence) return out;
  for (const Node& item : sequence->items()) {
    const Node* name = item.is_mapping() ? item.find("name") : &item;
    out.emplace_back(name ? name->text() : "?");
  }
  return out;
}

using Names = std::vector<std::string>;

constexpr std::string_view kGood =
    "  - {name: A, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n";

// Each case is a document the engine refuses as the service sent it (or
// that would break every connection), built into one the engine loads.
TEST(EngineLoadsProfile, WhatTheEngineWouldRefuseIsRemovedOrRedirected) {
  struct Case {
    std::string_view what;
    std::string document;
    // When false, the document as sent is not tried at all, so false does not claim that the
    // engine accepts it.
    bool refused_as_sent;
    std::function<void(const Node& root)> check;
  };
  const Case cases[] = {
      {"a node type this engine build does not know, and the groups it empties",
       "proxies:\n" + std::string(kGood) +
           "  - {name: N, type: anytls, server: 127.0.0.1, port: 2, password: x}\n"
           "proxy-groups:\n  - {name: Main, type: select, proxies: [Auto, A]}\n"
           "  - {name: Auto, type: url-test, proxies: [Only-N]}\n"
           "  - {name: Only-N, type: select, proxies: [N]}\n"
           "rules:\n  - DOMAIN,a.example,Only-N\n  - SUB-RULE,(NETWORK,udp),games\n"
           "  - MATCH,Main\n"
           "sub-rules:\n  games: ['DST-PORT,3074,Auto', 'MATCH,DIRECT']\n",
       true,
       [](const Node& root) {
         // Removal spreads through the groups: dropping N empties Only-N, dropping that empties
         // Auto, and Main keeps just A. Rules that named a removed group now go to PROXY, in
         // sub-rules too, and so does the final MATCH although Main survives. The SUB-RULE line
         // stays as it is because games names a rule set, not a group.
         EXPECT_EQ(names_in(root.find("proxies")), Names{"A"});
         EXPECT_EQ(names_in(root.find("proxy-groups")), (Names{"PROXY", "Main"}));
         EXPECT_EQ(names_in(root.find("proxy-groups")->items()[1].find("proxies")), Names{"A"});
         EXPECT_EQ(names_in(root.find("rules")),
                   (Names{"DOMAIN,a.example,PROXY", "SUB-RULE,(NETWORK,udp),games", "MATCH,PROXY"}));
         EXPECT_EQ(names_in(root.find("sub-rules")->find("games")),
                   (Names{"DST-PORT,3074,PROXY", "MATCH,DIRECT"}));
       }},
      {"direct, dns and reject nodes need no server or port",
       "proxies:\n" + std::string(kGood) +
           "  - {name: 直连, type: direct}\n  - {name: dns-out, type: dns}\n"
           "  - {name: 拦截, type: reject}\n"
           "proxy-groups:\n  - {name: Main, type: select, proxies: [A, 直连, 拦截]}\n",
       false,
       [](const Node& root) {
         EXPECT_EQ(names_in(root.find("proxies")), (Names{"A", "直连", "dns-out", "拦截"}));
       }},
      {"names taken twice: the first keeps it",
       "proxies:\n" + std::string(kGood) +
           "  - {name: A, type: ss, server: 127.0.0.2, port: 2, cipher: aes-128-gcm, password: y}\n"
           "  - {name: DIRECT, type: ss, server: 127.0.0.3, port: 3, cipher: aes-128-gcm, password: y}\n"
           "proxy-groups:\n  - {name: G, type: select, proxies: [A]}\n"
           "  - {name: G, type: select, proxies: [DIRECT]}\n"
           "  - {name: A, type: select, proxies: [G]}\n",
       true,
       [](const Node& root) {
         // The second A goes, and so does the node called DIRECT, a name the engine already uses
         // itself. Nodes and groups share one set of names, so the group A is dropped as well, and
         // the address and member checks show that the first A and the first G were kept.
         EXPECT_EQ(names_in(root.find("proxies")), Names{"A"});
         EXPECT_EQ(root.find("proxies")->items()[0].find("server")->text(), "127.0.0.1");
         EXPECT_EQ(names_in(root.find("proxy-groups")), (Names{"PROXY", "G"}));
         EXPECT_EQ(names_in(root.find("proxy-groups")->items()[1].find("proxies")), Names{"A"});
       }},
      {"port texts the engine misreads drop the node; a clean one becomes a number",
       "proxies:\n  - {name: A, type: ss, server: 127.0.0.1, port: '8443', cipher: aes-128-gcm, "
       "password: x}\n"
       "  - {name: B, type: ss, server: 127.0.0.1, port: '8080 ', cipher: aes-128-gcm, "
       "password: x}\n"
       "proxy-groups:\n  - {name: Main, type: select, proxies: [A, B]}\n",
       true,
       [](const Node& root) {
         // The quoted '8443' is read back as a number, while the trailing space in '8080 ' costs B
         // its place, in the proxies and not just in the group.
         EXPECT_EQ(names_in(root.find("proxies")), Names{"A"});
         EXPECT_EQ(root.find("proxies")->items()[0].find("port")->as_int(), 8443);
       }},
      {"a group type the engine does not know, and an existing PROXY group of another type",
       "proxies:\n" + std::string(kGood) +
           "proxy-groups:\n  - {name: PROXY, type: url-test, proxies: [A], url: "
           "'http://127.0.0.1:9/', interval: 300}\n"
           "  - {name: Chain, type: relay, proxies: [A]}\n"
           "rules:\n  - DOMAIN,b.example,Chain\n  - MATCH,PROXY\n",
       true,
       [](const Node& root) {
         // The existing PROXY group is turned into a select group instead of gaining a second one
         // beside it. Chain is removed, so its rule is redirected to PROXY.
         EXPECT_EQ(names_in(root.find("proxy-groups")), Names{"PROXY"});
         EXPECT_EQ(root.find("proxy-groups")->items()[0].find("type")->text(), "select");
         EXPECT_EQ(names_in(root.find("rules")), (Names{"DOMAIN,b.example,PROXY", "MATCH,PROXY"}));
       }},
      {"keys that would open the engine to others or change the machine",
       "authentication: ['user:pass']\n"
       "listeners:\n  - {name: open, type: mixed, port: 17890, listen: 0.0.0.0}\n"
       "external-controller-unix: ctl.sock\nexternal-ui: ui\nexternal-ui-url: "
       "'http://127.0.0.1:9/ui.zip'\n"
       "tun: {enable: false}\niptables: {enable: false}\n"
       "dns: {enable: false, listen: '0.0.0.0:1053', nameserver: [127.0.0.1]}\n"
       "proxies:\n" +
           std::string(kGood),
       false,
       [](const Node& root) {
         // The keys must be absent, not merely disabled: tun and iptables go even though they were
         // sent with enable: false. Under dns only listen is removed and nameserver stays.
         for (std::string_view key : {"authentication", "listeners", "external-controller-unix",
                                      "external-ui", "external-ui-url", "tun", "iptables"}) {
           EXPECT_EQ(root.find(key), nullptr) << key;
         }
         EXPECT_EQ(root.find("dns")->find("listen"), nullptr);
         EXPECT_NE(root.find("dns")->find("nameserver"), nullptr);
       }},
  };

  testing::TempDir home;
  const ProfileParams params{"127.0.0.1", std::string(64, 'a'), "info", 17891, 17892};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused_as_sent) {
      EXPECT_NE(engine_check(home.path(), c.document).exit_code, 0) << "the case is a real refusal";
    }
    auto built = build_runtime_profile_with_stats(c.document, params);
    // A failed build ends the whole test, later cases included, since the steps below read the
    // built text.
    ASSERT_TRUE(built.has_value()) << built.error().debug();
    auto doc = yaml::parse(built->text);
    ASSERT_TRUE(doc.has_value());
    c.check(doc->root());
    // The engine gets the built text itself, not the parsed tree, so this covers how the profile
    // was written out as well.
    auto checked = engine_check(home.path(), built->text);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err << "\n" << built->text;
  }
}

TEST(EngineLoadsProfile, AGeoMirrorReplacesTheDownloadAddresses) {
  ProfileParams params{"127.0.0.1", "s", "info", 1, 2, "http://127.0.0.1:9/geo"};
  // The document names only mmdb, yet all four addresses are expected below, each being the
  // mirror, a slash and a fixed file name.
  auto built = build_runtime_profile_with_stats(
      "geox-url: {mmdb: 'https://elsewhere.example/x.mmdb'}\nproxies:\n" + std::string(kGood),
      params);
  ASSERT_TRUE(built.has_value());
  auto doc = yaml::parse(built->text);
  const Node* urls = doc->root().find("geox-url");
  ASSERT_NE(urls, nullptr);
  EXPECT_EQ(urls->find("mmdb")->text(), "http://127.0.0.1:9/geo/geoip.metadb");
  EXPECT_EQ(urls->find("geosite")->text(), "http://127.0.0.1:9/geo/GeoSite.dat");
  EXPECT_EQ(urls->find("geoip")->text(), "http://127.0.0.1:9/geo/GeoIP.dat");
  EXPECT_EQ(urls->find("asn")->text(), "http://127.0.0.1:9/geo/ASN.mmdb");

  params.geo_mirror.clear();
  built = build_runtime_profile_with_stats(
      "geox-url: {mmdb: 'https://elsewhere.example/x.mmdb'}\nproxies:\n" + std::string(kGood),
      params);
  // Assigning doc replaces the tree that urls points into, so the next check looks geox-url up
  // afresh.
  doc = yaml::parse(built->text);
  EXPECT_EQ(doc->root().find("geox-url")->find("mmdb")->text(), "https://elsewhere.example/x.mmdb")
      << "without a mirror the document's own addresses stay";
}

}  // namespace
}  // namespace norvel::core
