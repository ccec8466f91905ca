/*
 * Checks the boundary around the program's own pages: which addresses may use the bridge or be
 * visited, and which resource path an address leads to. Replies sent over the bridge are checked
 * as well, including one that cannot be written as JSON.
 */
#include <gtest/gtest.h>

#include <QUrl>

#include "shell/app_url.hpp"
#include "shell/bridge.hpp"

namespace norvel::shell {
namespace {

TEST(PageOrigin, OnlyTheProgramsOwnPagesGetTheBridgeAndMayBeVisited) {
  struct Row {
    const char* url;
    bool own;
  };
  const Row rows[] = {
      {"app://norvel/index.html", true},
      {"app://norvel/index.html#/onboarding", true},
      {"app://norvel/assets/index-abc.js", true},
      {"app://other/index.html", false},
      {"app://user@norvel/index.html", false},
      {"app://norvel:8080/index.html", false},
      {"https://norvel/index.html", false},
      {"https://api.norvel.example/", false},
      {"http://127.0.0.1:9090/ui", false},
      {"file:///etc/passwd", false},
      {"qrc:///ui/index.html", false},
      {"data:text/html,<script>1</script>", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
  };
  // One column serves both checks, so the bridge and navigation must agree on every address.
  for (const auto& row : rows) {
    const QUrl url(QString::fromUtf8(row.url));
    EXPECT_EQ(bridge_allows(url), row.own) << row.url;
    EXPECT_EQ(navigation_allowed(url), row.own) << row.url;
  }
}

// Every reply settles the page's promise, one that JSON cannot carry too.
TEST(PageBridge, AReplyJsonCannotCarryBecomesAnInternalError) {
  const nlohmann::ordered_json fine = {{"path", "/home/a/下载"}};
  EXPECT_EQ(encode_reply(ReplyKind::Ok, fine),
            (std::pair<ReplyKind, std::string>{ReplyKind::Ok, fine.dump()}));

  // The bytes ff and fe never occur in UTF-8, so the JSON library throws when it writes this
  // string out; the page must get an error envelope instead.
  const nlohmann::ordered_json broken = {{"path", std::string("/home/a/\xff\xfe")}};
  auto [kind, text] = encode_reply(ReplyKind::Ok, broken);
  EXPECT_EQ(kind, ReplyKind::Error);
  auto envelope = nlohmann::json::parse(text);
  EXPECT_EQ(envelope["kind"], "Internal");
  EXPECT_EQ(envelope["message"].get<std::string>().rfind("reply could not be encoded: ", 0), 0u);
}

TEST(AppScheme, ServesOnlyInsideThePageFolder) {
  EXPECT_EQ(resource_path_for(QUrl("app://norvel/")), ":/ui/index.html");
  EXPECT_EQ(resource_path_for(QUrl("app://norvel/assets/a.js?x=1")), ":/ui/assets/a.js");
  // %2e%2e is an encoded "..", and two of them would climb from :/ui/assets to :/shell/bridge.js.
  // An empty path means nothing is served.
  EXPECT_EQ(resource_path_for(QUrl("app://norvel/assets/%2e%2e/%2e%2e/shell/bridge.js")), "");
  EXPECT_EQ(resource_path_for(QUrl("app://elsewhere/index.html")), "");
  EXPECT_EQ(mime_type_for(":/ui/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(mime_type_for(":/ui/index.html"), "text/html");
  EXPECT_EQ(mime_type_for(":/ui/x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace norvel::shell
