/*
 * Downloads the account's profile, keeps it as a file on disk and hands its text to the start
 * sequence. A start first refreshes: the subscribe URL is looked up, turned into a list of
 * candidate URLs, and these are fetched in turn until one yields a plausible profile, which
 * replaces the file. If the refresh fails, the kind and wording of its error decide whether the
 * older file may be used. The text is then read back from disk in either case, so the file is the
 * one source of what a start uses.
 */
#include "core/subscription.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "boot_log/log.hpp"
#include "core/curl_handle.hpp"
#include "core/http_status.hpp"
#include "core/service_urls.hpp"
#include "persistence/atomic_file.hpp"
#include "persistence/config_file.hpp"

namespace norvel {

namespace {

const Logger kLog{"core::subscription"};
// How much of a body head_looks_like_profile searches; a key that first appears after these bytes
// does not count.
constexpr std::size_t kHeadBytes = 256;

// Error texts from the HTTP library can quote the URL; the URL's query holds
// the account's token, so every query value the candidates carry is masked.
class Redactor {
 public:
  // Collects the values from each URL's query, leaving out the fragment. For "?token=abcd1234&v=2"
  // it keeps "abcd1234" and skips "2"; a parameter without "=" is kept whole.
  explicit Redactor(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
      auto query = url.find('?');
      if (query == std::string::npos) continue;
      std::string_view params(url);
      params.remove_prefix(query + 1);
      params = params.substr(0, params.find('#'));
      while (!params.empty()) {
        auto param = params.substr(0, params.find('&'));
        auto eq = param.find('=');
        auto value = eq == std::string_view::npos ? param : param.substr(eq + 1);
        // Very short values are left out: masking "2" would also hit every 2 in a port or status
        // number.
        if (value.size() >= 4) secrets_.emplace_back(value);
        // Steps over the parameter and its "&". The last one has no "&", so the minimum keeps the
        // step inside the text.
        params.remove_prefix(std::min(params.size(), param.size() + 1));
      }
    }
    // Longest first, so a secret that contains another is masked whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }

  std::string operator()(std::string text) const {
    for (const auto& secret : secrets_) {
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<redacted>");
        // The length of "<redacted>". Searching on from behind the mask keeps a secret such as
        // "redacted" from matching inside it without end.
        at += 10;
      }
    }
    return text;
  }

 private:
  std::vector<std::string> secrets_;
};

// The URL in memory wins, and an empty one counts as missing. An unset keychain function is
// treated like a keychain without an entry, which gives a Permission error; a keychain failure is
// passed on unchanged.
Result<std::string> resolve_subscribe_url(const AppState& state,
                                          const SubscribeUrlStore& keychain) {
  if (auto cached = state.credentials().subscribe_url; cached && !cached->empty()) return *cached;
  auto stored = keychain ? keychain() : Result<std::optional<std::string>>(std::nullopt);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(AppError::permission("subscribe URL not on file"));
  return **stored;
}

// libcurl calls this once for each piece of the body, so it appends. Returning any other count
// than it was given would abort the transfer with CURLE_WRITE_ERROR.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The first bytes must look like a Clash profile: services answering with an
// HTML page or base64 would otherwise replace a good cache.
bool head_looks_like_profile(const std::string& body) {
  std::string_view head(body.data(), std::min(body.size(), kHeadBytes));
  // Invalid UTF-8 cannot hide an ASCII key, so a byte search is enough.
  for (std::string_view key : {"proxies:", "port:", "mixed-port:"}) {
    // A match anywhere in the head counts, not only at the start of a line, so "port:" is also
    // found in "socks-port:".
    if (head.find(key) != std::string_view::npos) return true;
  }
  return false;
}

// One candidate; a download failure is a Network error, a file failure Io.
Status fetch_candidate(CURL* client, const std::string& url, const std::filesystem::path& target,
                       const Redactor& redact) {
  std::string body;
  // Starts out empty, so an empty buffer after the transfer means curl left no text and the
  // generic one for the code is used.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(client, CURLOPT_URL, url.c_str());
  curl_easy_setopt(client, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(client, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(client, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode code = curl_easy_perform(client);
  // The client outlives this call and the buffer does not, so curl must let go of it before the
  // return.
  curl_easy_setopt(client, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_WRITE_ERROR || code == CURLE_RECV_ERROR) {
    return fail(AppError::network(
        redact("subscribe body: " +
               std::string(*error_buffer ? error_buffer : curl_easy_strerror(code)))));
  }
  if (code != CURLE_OK) {
    return fail(AppError::network(redact(
        "GET subscribe: " + std::string(*error_buffer ? error_buffer : curl_easy_strerror(code)))));
  }
  long status = 0;
  curl_easy_getinfo(client, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status still ends in CURLE_OK, so it has to be checked here.
  // cache_fallback_allowed searches for this message and the two below by their text; change the
  // wording in both places together.
  if (status < 200 || status > 299) {
    return fail(AppError::network("subscribe responded " + status_with_reason(status)));
  }
  if (body.empty()) return fail(AppError::network("subscribe body empty"));
  if (!head_looks_like_profile(body)) {
    return fail(
        AppError::network("subscribe payload not YAML (server may have returned HTML/base64)"));
  }
  // Gives subscription.yaml.tmp in the same folder as the target.
  auto temp = target;
  temp.replace_extension("yaml.tmp");
  // Node passwords live in this file: owner-only.
  if (auto written = replace_file(target, temp, body, 0600); !written) return written;
  kLog.info("subscription.yaml refreshed", {{"bytes", body.size()}});
  return {};
}

}  // namespace

Result<std::filesystem::path> subscription_path() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  auto folder = *dir / "clash";
  std::error_code ec;
  // A folder that already exists is no error, so this can run on every call.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec.message()));
  return folder / "subscription.yaml";
}

// Only scheme, host and port come from a base; path and query stay those of the subscribe URL. A
// base on host b with port 8443 turns "/s?token=x" on host a into the same path and query on
// b:8443. Bases that do not parse or fit are skipped.
std::vector<std::string> subscription_candidates(const std::string& subscribe_url,
                                                 const std::vector<std::string>& base_urls) {
  std::vector<std::string> raw;
  if (auto subscribe = parse_url(subscribe_url)) {
    for (const auto& base_text : base_urls) {
      auto base = parse_url(base_text);
      if (!base) continue;
      auto candidate = parse_url(*url_text(*subscribe));
      auto scheme = url_part(*base, CURLUPART_SCHEME);
      auto host = url_part(*base, CURLUPART_HOST);
      if (!candidate || !scheme || !host) continue;
      auto port = url_part(*base, CURLUPART_PORT);
      CURLU* url = candidate->get();
      // Edits the copy made for this base. A null port removes the subscribe URL's own port, which
      // would otherwise be carried over to a host it does not belong to.
      if (curl_url_set(url, CURLUPART_SCHEME, scheme->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
              CURLUE_OK ||
          curl_url_set(url, CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK ||
          curl_url_set(url, CURLUPART_PORT, port ? port->c_str() : nullptr, 0) != CURLUE_OK) {
        continue;
      }
      if (auto text = url_text(*candidate)) raw.push_back(*text);
    }
    if (auto text = url_text(*subscribe)) raw.push_back(*text);
  } else {
    raw.push_back(subscribe_url);
  }

  std::vector<std::string> candidates;
  for (const auto& text : raw) {
    // Compared only after normalising, so URLs that differ in a trailing "/" count as one. The
    // first occurrence keeps its place.
    auto normalized = normalize_url_text(text);
    if (normalized.empty()) continue;
    if (std::find(candidates.begin(), candidates.end(), normalized) != candidates.end()) continue;
    candidates.push_back(std::move(normalized));
  }
  return candidates;
}

Status refresh_subscription(const AppState& state, const SubscribeUrlStore& keychain,
                            const SubscriptionFetchOptions& options) {
  auto subscribe_url = resolve_subscribe_url(state, keychain);
  if (!subscribe_url) return fail(subscribe_url.error());
  auto target = subscription_path();
  if (!target) return fail(target.error());

  auto client = make_curl_easy();
  if (!client)
    return fail(AppError::internal("build subscription http client: curl_easy_init failed"));
  curl_easy_setopt(client.get(), CURLOPT_USERAGENT, "clash.meta");
  // curl_easy_setopt is variadic and reads a long here, hence the cast. The limit applies to each
  // candidate's transfer, not to the whole walk.
  curl_easy_setopt(client.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which does not work with several threads; this
  // runs on a pool thread.
  curl_easy_setopt(client.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(client.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(client.get(), CURLOPT_MAXREDIRS, 10L);
  // These two limits hold for the first request and for redirects, so a redirect to another scheme
  // fails.
  curl_easy_setopt(client.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(client.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(client.get(), CURLOPT_ACCEPT_ENCODING, "");

  auto candidates = subscription_candidates(
      *subscribe_url, options.base_urls ? *options.base_urls : service_base_urls());
  Redactor redact(candidates);

  std::optional<AppError> last_error;
  for (const auto& candidate : candidates) {
    auto fetched = fetch_candidate(client.get(), candidate, *target, redact);
    if (fetched) return {};
    // The target is the same for each candidate, so a file that could not be written ends the
    // walk.
    if (fetched.error().kind() == AppError::Kind::Io) return fetched;
    kLog.debug("subscription candidate failed; trying next",
               {{"candidate", redact_url(candidate)}, {"e", fetched.error().debug()}});
    // Overwritten by each failure: the last candidate's error is the one returned, and so the one
    // cache_fallback_allowed judges.
    last_error = fetched.error();
  }
  if (last_error) return fail(*last_error);
  // Reached only when the candidate list was empty.
  return fail(AppError::network("all subscription endpoints failed"));
}

// Errors other than Network say nothing about the account or the profile, so they allow the cache.
// Network errors are told apart by text: "subscribe responded 403" refuses it, while "subscribe
// responded 500" or a timeout allows it.
bool cache_fallback_allowed(const AppError& error) {
  if (error.kind() != AppError::Kind::Network) return true;
  const auto message = error.message();
  for (std::string_view refusal : {"subscribe responded 401", "subscribe responded 403",
                                   "subscribe body empty", "subscribe payload not YAML"}) {
    if (message.find(refusal) != std::string::npos) return false;
  }
  return true;
}

Result<std::string> load_subscription_for_start(const AppState& state,
                                                const SubscribeUrlStore& keychain,
                                                const SubscriptionFetchOptions& options) {
  auto path = subscription_path();
  if (!path) return fail(path.error());

  auto refreshed = refresh_subscription(state, keychain, options);
  if (refreshed) {
    kLog.info("subscription refreshed before vpn start");
    diag_line("subscription refresh completed before vpn start");
  } else {
    const auto& error = refreshed.error();
    std::error_code ec;
    // The error_code form does not throw; a check that fails counts as no cache, and the refresh
    // error is returned.
    if (!std::filesystem::exists(*path, ec)) {
      diag_line("subscription refresh failed and no cache exists error=" + error.debug());
      return fail(error);
    }
    if (!cache_fallback_allowed(error)) {
      diag_line("subscription refresh rejected cached file error=" + error.debug());
      return fail(error);
    }
    kLog.warn("subscription refresh failed; using cached file", {{"e", error.debug()}});
    diag_line("subscription refresh failed; using cached file error=" + error.debug());
  }

  auto text = read_file(*path);
  if (!text) {
    diag_line("read subscription.yaml failed path=" + path->string() +
              " error=" + text.error().debug());
    return fail(text.error());
  }
  kLog.info("subscription loaded for vpn start",
            {{"subscription_path", path->string()}, {"yaml_bytes", text->size()}});
  diag_line("subscription loaded path=" + path->string() +
            " yaml_bytes=" + std::to_string(text->size()));
  return std::move(*text);
}

}  // namespace norvel
