/*
 * Runs the start-up choice of a node against controllers served on loopback. FakeController
 * answers from tables and records which members were tested and selected, while StallingController
 * accepts delay tests and never answers them. The choice reads the members, prefers the remembered
 * node, otherwise tests up to five members, selects the winner and stores it for the next start.
 * Since that memory is kept on disk, each case gets its own IsolatedHome before anything is saved
 * or chosen. The last test aborts a choice while its tests are running and counts the connections
 * that are dropped.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "core/connection/node_selection.hpp"
#include "persistence/config_file.hpp"
#include "support/async_run.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;

// Turns "%41" into "A". An escape cut short, as in "a%4", is copied as it stands, "+" is not
// turned into a space, and two characters that are not hex digits make std::stoi throw.
std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A controller with one selector group: answers /proxies, select and delay
// tests from a table, and records what was selected.
class FakeController {
 public:
  FakeController(std::vector<std::string> all, std::string now, std::map<std::string, int> delays,
                 std::vector<std::string> groups = {})
      : all_(std::move(all)),
        now_(std::move(now)),
        delays_(std::move(delays)),
        groups_(std::move(groups)),
        server_([this](const HttpRequest& request) { return answer(request); }) {}

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> selections() const {
    std::lock_guard lock(mutex_);
    return selections_;
  }
  std::vector<std::string> tested() const {
    std::lock_guard lock(mutex_);
    return tested_;
  }

 private:
  HttpResponse json(int status, const nlohmann::json& body) {
    HttpResponse r;
    r.status = status;
    r.reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Error";
    // A 204 answer carries no body, so whatever JSON was passed in is dropped.
    r.body = status == 204 ? "" : body.dump();
    return r;
  }

  HttpResponse answer(const HttpRequest& request) {
    // Held for the whole answer, so requests are handled one at a time and a reader never sees the
    // tables half changed.
    std::lock_guard lock(mutex_);
    // Any PUT is taken as a selection, whatever its target. It also moves now_, so a later
    // /proxies shows the new choice as a real selector would.
    if (request.method == "PUT") {
      auto name = nlohmann::json::parse(request.body).at("name").get<std::string>();
      selections_.push_back(name);
      now_ = name;
      return json(204, {});
    }
    if (request.target == "/proxies") {
      nlohmann::json proxies;
      proxies["PROXY"] = {{"name", "PROXY"},
                          {"type", "Selector"},
                          {"now", now_},
                          {"all", all_},
                          {"history", nlohmann::json::array()}};
      for (const auto& name : all_) {
        bool group = std::find(groups_.begin(), groups_.end(), name) != groups_.end();
        // The history always says 77, a value no delay table contains. An expected delay of 77
        // thus shows that the choice reports the delay from this list and not the one it has just
        // measured.
        nlohmann::json entry = {{"name", name},
                                {"type", group ? "URLTest" : "Shadowsocks"},
                                {"history", {{{"time", "t"}, {"delay", 77}}}}};
        // A group is marked by its type and by having members of its own; that is what sets it
        // apart from a node that can be chosen.
        if (group) {
          entry["now"] = "x";
          entry["all"] = {"x"};
        }
        proxies[name] = entry;
      }
      return json(200, {{"proxies", proxies}});
    }
    auto delay_at = request.target.find("/delay?");
    if (delay_at != std::string::npos) {
      // "/proxies/" is 9 characters long. For "/proxies/A/delay?..." delay_at is 10, so one
      // character is taken: "A".
      auto name = url_decode(request.target.substr(9, delay_at - 9));
      tested_.push_back(name);
      auto it = delays_.find(name);
      // A member missing from the table fails its test, so an empty table means that all tests
      // fail.
      if (it == delays_.end() || it->second <= 0)
        return json(503, {{"message", "An error occurred in the delay test"}});
      return json(200, {{"delay", it->second}});
    }
    return json(404, {{"message", "Resource not found"}});
  }

  mutable std::mutex mutex_;
  std::vector<std::string> all_;
  std::string now_;
  std::map<std::string, int> delays_;
  std::vector<std::string> groups_;
  std::vector<std::string> selections_;
  std::vector<std::string> tested_;
  // Declared last so that it is built after the tables it serves and destroyed before them;
  // otherwise a request could reach members that do not exist.
  testing::LoopbackHttpServer server_;
};

StartupChoice choose(const FakeController& controller) {
  AsyncRuntime runtime;
  return testing::run(
      runtime, startup_node_selection(MihomoApi(controller.port(), ""), runtime.blocking_pool()));
}

TEST(StartupNodeSelection, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> all;
    std::string now;
    std::map<std::string, int> delays;
    // The node remembered from an earlier run; nullopt means nothing is saved before the choice.
    std::optional<std::string> saved;
    std::optional<std::string> expected_node;
    std::optional<std::uint32_t> expected_delay;
    // An empty list means that no PUT was sent, as when the choice stays on the member already in
    // use.
    std::vector<std::string> expected_selections;
    std::vector<std::string> groups = {};
  };
  // With A at 90, B at 40 and C at 60, B wins. Among six members F is the quickest at 5 but comes
  // sixth and is not tested, so E wins with 50. When no test succeeds, the current member B stays
  // without a PUT, whereas "DIRECT" is not a member and gives way to the first, A.
  const std::vector<Case> cases = {
      {"saved node still a member wins",
       {"A", "B", "C"},
       "A",
       {{"A", 50}, {"B", 10}},
       "B",
       "B",
       77u,
       {"B"}},
      {"saved node gone: the fastest of the first five",
       {"A", "B", "C"},
       "A",
       {{"A", 90}, {"B", 40}, {"C", 60}},
       "Z",
       "B",
       77u,
       {"B"}},
      {"equal fastest: the earlier member",
       {"A", "B", "C"},
       "A",
       {{"A", 90}, {"B", 30}, {"C", 30}},
       std::nullopt,
       "B",
       77u,
       {"B"}},
      {"only the first five are tested",
       {"A", "B", "C", "D", "E", "F"},
       "A",
       {{"A", 90}, {"B", 80}, {"C", 70}, {"D", 60}, {"E", 50}, {"F", 5}},
       std::nullopt,
       "E",
       77u,
       {"E"}},
      {"all tests fail: stay on a member now", {"A", "B"}, "B", {}, std::nullopt, "B", 77u, {}},
      {"all tests fail, now not a member: the first",
       {"A", "B"},
       "DIRECT",
       {},
       std::nullopt,
       "A",
       77u,
       {"A"}},
      {"groups only: no selection",
       {"G1", "G2"},
       "G1",
       {{"G1", 5}},
       std::nullopt,
       "G1",
       77u,
       {},
       {"G1", "G2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stand before the save and the choice: both use the stored node, and one case's winner
    // would otherwise be the next one's saved node.
    testing::IsolatedHome home;
    if (c.saved) {
      ASSERT_TRUE(save_last_node(*c.saved));
    }
    FakeController controller(c.all, c.now, c.delays, c.groups);
    auto choice = choose(controller);
    EXPECT_EQ(choice.node, c.expected_node);
    EXPECT_EQ(choice.delay, c.expected_delay);
    EXPECT_EQ(controller.selections(), c.expected_selections);
    if (c.groups.empty()) {
      // The dereference takes the load as successful; what it yields is itself optional, with
      // nullopt for "nothing stored".
      EXPECT_EQ(*load_last_node(), c.expected_node) << "the chosen node is remembered";
    } else {
      EXPECT_EQ(*load_last_node(), std::nullopt) << "nothing is remembered";
      // The count leaves groups out: two members are listed, yet none can be chosen as a node.
      EXPECT_EQ(choice.member_count, 0u);
    }
    auto tested = controller.tested();
    EXPECT_LE(tested.size(), 5u);
  }
}

TEST(StartupNodeSelection, UnreachableControllerYieldsNoNode) {
  testing::IsolatedHome home;
  std::uint16_t closed = 0;
  {
    testing::LoopbackHttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    // The server is gone after this block, so its port refuses connections.
    closed = gone.port();
  }
  AsyncRuntime runtime;
  auto choice =
      testing::run(runtime, startup_node_selection(MihomoApi(closed, ""), runtime.blocking_pool()));
  EXPECT_EQ(choice.node, std::nullopt);
  EXPECT_EQ(choice.delay, std::nullopt);
  // The choice returns no error, just an empty node, so the reason for the failure has to be
  // looked up in the log of this home.
  auto diag = testing::read_text(home.log_dir() / "diagnostic.log");
  EXPECT_NE(diag.find("failed to select startup node error=Network(\"mihomo /proxies: "),
            std::string::npos)
      << diag;
  EXPECT_NE(diag.find("failed to load mihomo proxies after start"), std::string::npos);
}

// A controller whose delay tests never answer, and which notices when the
// client hangs up on one.
class StallingController {
 public:
  // Port 0 lets the system pick a free one. The io_context is never run, because the sockets are
  // used with blocking calls on threads of their own.
  StallingController() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = std::thread([this] {
      while (true) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        // This is the way out of the loop: shutting down the listening socket makes the blocked
        // accept fail.
        if (ec) return;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        serving_.emplace_back([this, socket] { serve(*socket); });
      }
    });
  }
  // The order matters. The accept loop is stopped and joined first, so no socket or thread can be
  // added; then the open sockets are shut down, which wakes the reads blocked on them; then their
  // threads are joined.
  ~StallingController() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (const auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    // Outside the lock, because serve() takes the same mutex to count a dropped test and would
    // otherwise wait for this thread forever.
    for (auto& thread : serving_) thread.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int delay_tests_held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  int delay_tests_dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void serve(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n", ec);
    if (ec) return;
    std::string line;
    std::istream(&head) >> line >> line;  // the request target
    if (line == "/proxies") {
      nlohmann::json proxies;
      std::vector<std::string> all = {"A", "B", "C", "D", "E"};
      proxies["PROXY"] = {{"name", "PROXY"}, {"type", "Selector"}, {"now", "A"}, {"all", all}};
      for (const auto& name : all) proxies[name] = {{"name", name}, {"type", "Shadowsocks"}};
      const std::string body = nlohmann::json{{"proxies", proxies}}.dump();
      // The socket stays open after serve() returns, since sockets_ holds a share of it. The
      // length tells the client where the body ends.
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(socket, asio::buffer(reply), ec);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++held_;
    }
    // The client sends nothing more, so the read blocks until it hangs up and the error code is
    // set.
    char byte;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    std::lock_guard lock(mutex_);
    ++dropped_;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> serving_;
  int held_ = 0;
  int dropped_ = 0;
};

// Gives the choice the void result wanted here for the spawned task. The api is taken by value so
// that the coroutine owns it; the pool is a reference and has to outlive the task.
asio::awaitable<void> choose_and_forget(MihomoApi api, asio::thread_pool& pool) {
  co_await startup_node_selection(std::move(api), pool);
}

// The delay tests belong to the choice that started them: when a connect is
// abandoned, its tests go with it instead of holding the engine's
// controller until their own limits.
TEST(StartupNodeSelection, AbortingTheChoiceAbortsItsDelayTests) {
  testing::IsolatedHome home;
  StallingController controller;
  AsyncRuntime runtime;
  auto choice = spawn_task(runtime.executor(), choose_and_forget(MihomoApi(controller.port(), ""),
                                                                 runtime.blocking_pool()));
  // Waits until the five tests are open at once. An abort any earlier could stop some before they
  // reach the controller, and the dropped count would never get to 5.
  ASSERT_TRUE(testing::eventually([&] { return controller.delay_tests_held() == 5; }));
  choice.abort();
  // Well inside the 5 s the tests would otherwise wait for the engine.
  EXPECT_TRUE(testing::eventually([&] { return controller.delay_tests_dropped() == 5; }, 3s))
      << controller.delay_tests_dropped();
}

}  // namespace
}  // namespace norvel
