#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "state/app_error.hpp"

namespace norvel {

// One of the page's requests to the service.
struct ServiceRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout = limits::kServiceRequest;
};

// The service's answer exactly as it came: any status, header names in lower
// case (repeats joined with ", "), the body as text.
struct ServiceResponse {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A request that got no answer. `stage` tells the page how far it got, which
// decides whether a request that changes something may go to another base:
// "resolve", "connect" and "tls" never reached a server ("connect" includes
// running out of time before the request was sent); "timeout" and "transfer"
// may have. Empty when the request was refused before sending.
struct ServiceFetchError {
  ServiceFetchError(AppError e, std::string s = {})  // NOLINT: any AppError is a refusal
      : error(std::move(e)), stage(std::move(s)) {}
  AppError error;
  std::string stage;
};
using ServiceFetchResult = Expected<ServiceResponse, ServiceFetchError>;

// What the page's fetch rejects with: {kind, message}, the kind being the
// stage of a transport failure or the error's own kind.
nlohmann::ordered_json service_fetch_error_json(const ServiceFetchError& failure);

// The page's {method, url, headers, body, timeoutMs}: body as text, or any
// other JSON value sent as its JSON text. A malformed request is refused with
// the reason.
Expected<ServiceRequest, std::string> service_request_from_json(const nlohmann::json& request);
// {status, headers, body} for the page.
nlohmann::ordered_json service_response_json(const ServiceResponse& response);

// Performs the page's service requests with libcurl on the runtime's pool for
// page requests; a request still queued when its limit passes is never sent,
// and a running one stops when the program ends.
// Only URLs under the service's base URLs are fetched: the same scheme, host
// and port, and a path inside the base's path. Redirects are handed back to
// the page, never followed, so no answer can lead elsewhere.
class ServiceFetch {
 public:
  ServiceFetch(AsyncRuntime& async, std::vector<std::string> base_urls);

  // A refused URL or request is a Permission error; a transport failure or
  // time-out a Network error with its stage. Every HTTP answer, 4xx and 5xx
  // included, is a response.
  boost::asio::awaitable<ServiceFetchResult> fetch(ServiceRequest request) const;

  bool allows(std::string_view url) const;

 private:
  struct Base {
    std::string scheme;
    std::string host;
    long port = 0;
    std::string path;  // without a trailing "/"
  };

  boost::asio::thread_pool& pool_;
  const std::atomic<bool>& stopping_;
  std::vector<Base> bases_;
};

// The longest a page may ask one request to wait.
inline constexpr std::chrono::milliseconds kServiceFetchMaxTimeout{60000};

}  // namespace norvel
