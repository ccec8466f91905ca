/*
 * Carries a page's HTTP request to the service and brings back the answer or the reason there is
 * none. service_request_from_json checks and normalizes the page's object, ServiceFetch::fetch
 * tests the URL against the base URLs and then runs perform on the pool, where one curl handle
 * makes one transfer. Errors carry a stage that says how far the transfer got. The pool and the
 * stopping flag are references taken from the AsyncRuntime, which must therefore outlive the
 * ServiceFetch and its running transfers.
 */
#include "ipc/service_fetch.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "async/blocking.hpp"
#include "core/http/bounded_body.hpp"
#include "core/http/curl_handle.hpp"
#include "platform/process_run.hpp"

namespace norvel {

namespace {

// Compared after upper-casing, so "patch" passes, and the upper-case form is also what is sent.
constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
// Curl runs the request's own time limit; this much more lets it report first.
constexpr std::chrono::milliseconds kReportMargin{2000};

// ASCII only and independent of the locale: bytes above 0x7F pass through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A header name is an HTTP token; a value never carries a line break, which
// would start a header (or a request) of its own.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token || byte > 0x7E) return false;
  }
  // The explicit length 3 keeps the NUL in the set, where a plain literal would end before it. A
  // NUL matters because perform hands the line to curl as a C string, which would be cut short
  // there.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  long port = 0;
  std::string path;
};

// Splits base URLs and page URLs alike, so both sides of the comparison in allows are normalized
// the same way. A missing port is filled in: an https URL without one gets 443 and so matches a
// URL that spells out :443. Schemes other than http and https give nothing.
std::optional<UrlParts> url_parts(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  auto scheme = url_part(*url, CURLUPART_SCHEME);
  auto host = url_part(*url, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlParts parts{lower_ascii(*scheme), lower_ascii(*host), 0,
                 url_part(*url, CURLUPART_PATH).value_or("/")};
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  if (auto port = url_part(*url, CURLUPART_PORT)) {
    parts.port = std::strtol(port->c_str(), nullptr, 10);
  } else {
    parts.port = parts.scheme == "https" ? 443 : 80;
  }
  return parts;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// What curl's callbacks fill during one transfer. The header and progress callbacks get a pointer
// to the whole object and the body callback one to body, so it must stay in place until
// curl_easy_perform returns.
struct Collected {
  BoundedBody body;
  std::map<std::string, std::string> headers;
  const std::atomic<bool>* stopping = nullptr;
};

// Curl calls this about once a second even while nothing arrives, so a
// transfer notices the program ending.
int keep_going(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl abort the transfer with an error code of its own, which
  // failure_stage reports as "transfer".
  return static_cast<Collected*>(target)->stopping->load() ? 1 : 0;
}

// Every status line starts a fresh set: only the final answer's headers count.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto& headers = static_cast<Collected*>(target)->headers;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A "100 Continue" block ahead of the 200, for example, is dropped here.
    headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  // A skipped line still reports its full size: curl takes any other count as a failure and ends
  // the transfer.
  if (colon == std::string_view::npos) return size * count;
  auto name = lower_ascii(platform::trim_ascii(line.substr(0, colon)));
  auto value = std::string(platform::trim_ascii(line.substr(colon + 1)));
  if (name.empty()) return size * count;
  auto [at, inserted] = headers.emplace(name, value);
  // emplace leaves an existing entry alone and returns its position, so "Vary: a" followed by
  // "vary: b" ends as "a, b" under the key "vary".
  if (!inserted) at->second += ", " + value;
  return size * count;
}

// How far a failed transfer got, in the words the page's retry rule reads.
std::string failure_stage(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "resolve";
    case CURLE_COULDNT_CONNECT:
      return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "tls";
    default:
      // The cautious answer for the remaining codes: the server may already have seen the request.
      return "transfer";
  }
}

// A time-out is only "never reached" when not one byte of the request left:
// curl records no pre-transfer time until the connection (TLS included) is up.
std::string timeout_stage(CURL* c) {
  curl_off_t pretransfer = 0;
  if (curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
      pretransfer == 0) {
    return "connect";
  }
  // Also the answer when curl cannot give the time, so a request that may have gone out is not
  // reported as unsent.
  return "timeout";
}

// Blocks the calling pool thread until curl is done. Everything curl points at, such as the header
// list, the collected data and the error buffer, is local to this call and lives past
// curl_easy_perform.
ServiceFetchResult perform(const ServiceRequest& request, const std::atomic<bool>& stopping) {
  auto client = make_curl_easy();
  if (!client) return fail(AppError::internal("service fetch: curl_easy_init failed"));
  CURL* c = client.get();
  Slist headers;
  for (const auto& [name, value] : request.headers) {
    auto line = name + ": " + value;
    // curl_slist_append returns the head of the list, which is the same pointer once the list has
    // an entry. release() before reset() keeps that head from being freed while in use. On null
    // the old list is still owned by headers and is freed on return.
    auto* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) return fail(AppError::internal("service fetch: out of memory"));
    headers.release();
    headers.reset(appended);
  }
  Collected collected;
  collected.stopping = &stopping;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // This sets only the verb. Setting the post fields adds a body under whatever verb it is; a
  // DELETE or POST without a body goes out with its verb and no payload.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once. Without it
    // curl would measure the body as a C string and stop at the first NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  const auto connect_limit =
      std::min<std::chrono::milliseconds>(request.timeout, limits::kServiceConnect);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  // Needed because transfers run on pool threads: curl must not use signals for its time-outs
  // there.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, BoundedBody::append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collected);
  // Progress reporting is off by default, and while it is off curl does not call keep_going, so a
  // stopping program would wait for the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, keep_going);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &collected);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode code = curl_easy_perform(c);
  // Looked at before curl's code, so an over-long body is reported as such and not by whatever
  // code the transfer ended with.
  if (collected.body.too_large) {
    return unexpected(
        ServiceFetchError(AppError::network(request.method + " " + redact_url(request.url) + ": " +
                                            kResponseTooLarge),
                          "transfer"));
  }
  if (code != CURLE_OK) {
    // curl can leave the buffer empty; the general text for the code is used then.
    return unexpected(ServiceFetchError(
        AppError::network(request.method + " " + redact_url(request.url) + ": " +
                          std::string(*error_buffer ? error_buffer : curl_easy_strerror(code))),
        code == CURLE_OPERATION_TIMEDOUT ? timeout_stage(c) : failure_stage(code)));
  }
  ServiceResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(collected.body.text);
  response.headers = std::move(collected.headers);
  // The body is handed over decoded: these two would describe other bytes.
  response.headers.erase("content-encoding");
  response.headers.erase("content-length");
  return response;
}

}  // namespace

// Checks run in order and the first failure ends them with its reason. A null counts as absent for
// the optional fields, but url must be a string. Whether the URL may be fetched is not decided
// here; fetch asks allows for that.
Expected<ServiceRequest, std::string> service_request_from_json(const nlohmann::json& request) {
  if (!request.is_object()) return unexpected(std::string("request must be an object"));
  ServiceRequest out;
  auto url = request.find("url");
  if (url == request.end() || !url->is_string())
    return unexpected(std::string("url must be a string"));
  out.url = url->get<std::string>();
  if (auto method = request.find("method"); method != request.end() && !method->is_null()) {
    if (!method->is_string()) return unexpected(std::string("method must be a string"));
    out.method = upper_ascii(method->get<std::string>());
    if (std::find(kMethods.begin(), kMethods.end(), out.method) == kMethods.end()) {
      return unexpected("method not allowed: " + method->get<std::string>());
    }
  }
  if (auto headers = request.find("headers"); headers != request.end() && !headers->is_null()) {
    if (!headers->is_object()) return unexpected(std::string("headers must be an object"));
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return unexpected("header " + name + " must be a string");
      if (!valid_header(name, value.get<std::string>())) {
        return unexpected("header not allowed: " + name);
      }
      out.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (auto body = request.find("body"); body != request.end() && !body->is_null()) {
    // The object {"a":1} is sent as those seven characters, while a JSON string is sent without
    // its quotes.
    out.body = body->is_string() ? body->get<std::string>() : body->dump();
    bool typed = std::any_of(out.headers.begin(), out.headers.end(),
                             [](const auto& h) { return lower_ascii(h.first) == "content-type"; });
    // Added for a string body too, unless the page named a content type in any letter case.
    if (!typed) out.headers.emplace_back("Content-Type", "application/json");
  }
  if (auto timeout = request.find("timeoutMs"); timeout != request.end() && !timeout->is_null()) {
    // The type is tested first, so 1.5 and "500" are refused and not converted. 60000 passes and
    // 60001 does not; an unsigned number too large for long long turns negative and fails the
    // lower bound.
    if (!timeout->is_number_integer() || timeout->get<long long>() <= 0 ||
        timeout->get<long long>() > kServiceFetchMaxTimeout.count()) {
      return unexpected(std::string("timeoutMs must be a whole number of milliseconds from 1 to ") +
                        std::to_string(kServiceFetchMaxTimeout.count()));
    }
    out.timeout = std::chrono::milliseconds(timeout->get<long long>());
  }
  return out;
}

nlohmann::ordered_json service_response_json(const ServiceResponse& response) {
  nlohmann::ordered_json out;
  out["status"] = response.status;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  // Values and body are whatever bytes the server sent, and dumping the JSON later would throw on
  // invalid UTF-8.
  for (const auto& [name, value] : response.headers) headers[name] = platform::utf8_lossy(value);
  out["headers"] = std::move(headers);
  out["body"] = platform::utf8_lossy(response.body);
  return out;
}

ServiceFetch::ServiceFetch(AsyncRuntime& async, std::vector<std::string> base_urls)
    : pool_(async.page_request_pool()), stopping_(async.stopping()) {
  // A base URL that does not parse is skipped; with none left, allows refuses everything. Trailing
  // slashes are cut, so "/api/" is kept as "/api" and "/" becomes empty, which admits any path on
  // that host.
  for (const auto& text : base_urls) {
    auto parts = url_parts(text);
    if (!parts) continue;
    auto path = parts->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    bases_.push_back({parts->scheme, parts->host, parts->port, path});
  }
}

bool ServiceFetch::allows(std::string_view url) const {
  auto parts = url_parts(url);
  if (!parts) return false;
  // A base path "/api" admits "/api" and "/api/v1" but not "/apix".
  return std::any_of(bases_.begin(), bases_.end(), [&](const Base& base) {
    if (parts->scheme != base.scheme || parts->host != base.host || parts->port != base.port) {
      return false;
    }
    // Inside the base's path, on a segment boundary.
    return base.path.empty() || parts->path == base.path ||
           parts->path.starts_with(base.path + "/");
  });
}

nlohmann::ordered_json service_fetch_error_json(const ServiceFetchError& failure) {
  auto json = failure.error.envelope();
  if (!failure.stage.empty()) json["kind"] = failure.stage;
  return json;
}

boost::asio::awaitable<ServiceFetchResult> ServiceFetch::fetch(ServiceRequest request) const {
  if (!allows(request.url)) {
    co_return fail(AppError::permission("service fetch refused: " + redact_url(request.url) +
                                        " is not under a service base URL"));
  }
  // For a timeoutMs of 5000 this wait is 7000 ms, and that is the limit the message below names.
  const auto limit = request.timeout + kReportMargin;
  const std::atomic<bool>* stopping = &stopping_;
  // The job can still be running after the wait for it has ended, so it holds its own copy of the
  // request and a pointer to the runtime's flag, and nothing of this object or coroutine frame.
  auto call = blocking(
      pool_, [request, stopping] { return perform(request, *stopping); }, limit);
  auto outcome = co_await std::move(call);
  // This is perform's own result, failed transfers included. Past this line the job itself
  // delivered none.
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().kind == BlockingError::Kind::TimedOut) {
    // A request still queued was dropped: nothing of it left, so another
    // base may be tried even for a request that changes something.
    const bool sent = outcome.error().started;
    co_return unexpected(
        ServiceFetchError(AppError::network(request.method + " " + redact_url(request.url) + ": " +
                                            (sent ? "no answer within " : "not sent within ") +
                                            platform::describe_limit(limit)),
                          sent ? "timeout" : "connect"));
  }
  co_return fail(AppError::internal("service fetch: " + outcome.error().detail));
}

}  // namespace norvel
