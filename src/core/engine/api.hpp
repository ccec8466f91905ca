#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/limits.hpp"
#include "state/app_error.hpp"

namespace norvel {

struct VersionResponse {
  std::string version;
  std::optional<bool> meta;
  std::optional<bool> premium;
};

struct DelayHistory {
  std::string time;
  std::uint32_t delay = 0;  // 0: the test failed
};

struct ProxyEntry {
  std::string name;
  std::string type;
  std::optional<std::string> now;                    // a group's selected member
  std::vector<std::string> all;                      // a group's members, in order
  std::optional<std::vector<DelayHistory>> history;  // oldest first
};

struct ProxiesResponse {
  std::map<std::string, ProxyEntry> proxies;
};

struct DelayResponse {
  std::uint32_t delay = 0;
};

// The engine's controller, as one cheap client per use: every request opens
// its own loopback connection and is bounded by the 5 s controller limit.
class MihomoApi {
 public:
  // A public HTTPS address that answers every request with an empty 204.
  static constexpr std::string_view kDelayTestUrl = "https://www.gstatic.com/generate_204";
  static constexpr int kDelayTimeoutMs = 5000;

  MihomoApi(std::uint16_t ctl_port, std::string secret)
      : port_(ctl_port), secret_(std::move(secret)) {}

  std::uint16_t port() const noexcept { return port_; }
  const std::string& secret() const noexcept { return secret_; }

  // Coroutines take their arguments by value: a caller's temporaries are gone
  // by the time the first suspension resumes.
  // `limit` replaces the client's own limit where a caller needs a shorter one.
  boost::asio::awaitable<Result<VersionResponse>> version(
      std::chrono::milliseconds limit = limits::kControllerCall) const;
  boost::asio::awaitable<Result<ProxiesResponse>> proxies() const;
  boost::asio::awaitable<Status> select(std::string group, std::string node) const;
  boost::asio::awaitable<Result<DelayResponse>> delay(
      std::string node, std::string test_url = std::string(kDelayTestUrl)) const;
  boost::asio::awaitable<Result<nlohmann::json>> configs() const;
  boost::asio::awaitable<Status> reload_configs(std::string profile_path) const;
  boost::asio::awaitable<Result<nlohmann::json>> providers(std::string kind) const;
  boost::asio::awaitable<Status> refresh_provider(std::string kind, std::string name) const;

  // Selects `node` in `group` and checks, up to three times, that the group
  // now points at it. The result is the node's last good delay.
  boost::asio::awaitable<Result<std::optional<std::uint32_t>>> select_verified(
      std::string group, std::string node) const;

  struct Reply;

 private:
  enum class Method { Get, Put };
  boost::asio::awaitable<Expected<Reply, std::string>> send(Method method, std::string target,
                                                            std::optional<std::string> json_body,
                                                            std::chrono::milliseconds limit) const;

  std::uint16_t port_;
  std::string secret_;
};

// One path segment: unreserved ASCII stays, every other UTF-8 byte is %XX.
std::string percent_encode_segment(std::string_view text);

// The newest non-zero delay in a node's history.
std::optional<std::uint32_t> last_delay(const ProxiesResponse& proxies, std::string_view node);

// JSON decoding of the controller's answers, exposed for the stream readers and tests.
Expected<VersionResponse, std::string> decode_version(std::string_view body);
Expected<ProxiesResponse, std::string> decode_proxies(std::string_view body);

}  // namespace norvel
