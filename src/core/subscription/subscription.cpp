#include "core/subscription/subscription.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "boot_log/log.hpp"
#include "core/http/curl_handle.hpp"
#include "core/http/http_status.hpp"
#include "core/subscription/service_urls.hpp"
#include "persistence/atomic_file.hpp"
#include "persistence/config_file.hpp"

namespace norvel {

namespace {

const Logger kLog{"core::subscription"};
constexpr std::size_t kHeadBytes = 256;

Unexpected<RefreshError> refresh_failed(RefreshFailure reason, AppError error) {
  return unexpected(RefreshError{reason, std::move(error)});
}

Result<std::string> resolve_subscribe_url(const AppState& state,
                                          const SubscribeUrlStore& keychain) {
  if (auto cached = state.credentials().subscribe_url; cached && !cached->empty()) return *cached;
  auto stored = keychain ? keychain() : Result<std::optional<std::string>>(std::nullopt);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(AppError::permission("subscribe URL not on file"));
  return **stored;
}

// One GET as the callbacks see it. The status is settled when the header
// block of the final answer ends, before any body byte is read.
struct Transfer {
  CURL* client = nullptr;
  std::string body;
  long refused_status = 0;  // an answer outside 2xx: its body is never read
  bool answered = false;    // a 2xx header block arrived: what fails next is the body
  bool head_checked = false;
  bool not_a_profile = false;  // the head was judged as it came, and the rest refused
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(transfer.client, CURLINFO_RESPONSE_CODE, &status);
  // 1xx: the real answer follows. 3xx: curl follows it, or hands it over
  // whole when it cannot (and the status check after the transfer reports it).
  if (status < 200 || (status >= 300 && status < 400)) return length;
  if (status >= 400) {
    // A refusal must not wait for, or depend on, a body that may stall or break.
    transfer.refused_status = status;
    return 0;
  }
  transfer.answered = true;
  return length;
}

// The first bytes must look like a Clash profile: services answering with an
// HTML page or base64 would otherwise replace a good cache.
bool head_looks_like_profile(const std::string& body) {
  std::string_view head(body.data(), std::min(body.size(), kHeadBytes));
  // Invalid UTF-8 cannot hide an ASCII key, so a byte search is enough.
  for (std::string_view key : {"proxies:", "port:", "mixed-port:"}) {
    if (head.find(key) != std::string_view::npos) return true;
  }
  return false;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  transfer.body.append(data, size * count);
  // An HTML page or base64 is refused as soon as its head is in, before a
  // huge one takes the memory.
  if (!transfer.head_checked && transfer.body.size() >= kHeadBytes) {
    transfer.head_checked = true;
    if (!head_looks_like_profile(transfer.body)) {
      transfer.not_a_profile = true;
      std::string().swap(transfer.body);
      return 0;
    }
  }
  return size * count;
}

Unexpected<RefreshError> not_a_profile() {
  return refresh_failed(
      RefreshFailure::NotAProfile,
      AppError::network("subscribe payload not YAML (server may have returned HTML/base64)"));
}

RefreshError status_failure(long status) {
  const auto reason =
      status == 401 || status == 403 ? RefreshFailure::AccountRefused : RefreshFailure::HttpStatus;
  return {reason, AppError::network("subscribe responded " + status_with_reason(status))};
}

// The account the download is for, as it was when the download began.
struct AccountCheck {
  const AppState& state;
  std::uint64_t generation;
  bool still_current() const { return state.account_generation() == generation; }
};

// One candidate; a download failure is a Network error, a file failure Io.
RefreshStatus fetch_candidate(CURL* client, const std::string& url,
                              const std::filesystem::path& target, const QueryRedactor& redact,
                              const AccountCheck& account) {
  Transfer transfer;
  transfer.client = client;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(client, CURLOPT_URL, url.c_str());
  curl_easy_setopt(client, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(client, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(client, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(client, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(client, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode code = curl_easy_perform(client);
  curl_easy_setopt(client, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(client, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(client, CURLOPT_WRITEDATA, nullptr);

  if (transfer.refused_status != 0) return unexpected(status_failure(transfer.refused_status));
  if (transfer.not_a_profile) return not_a_profile();
  if (code != CURLE_OK) {
    std::string detail = *error_buffer ? error_buffer : curl_easy_strerror(code);
    if (transfer.answered) {
      return refresh_failed(RefreshFailure::BodyBroken,
                            AppError::network(redact("subscribe body: " + detail)));
    }
    return refresh_failed(RefreshFailure::Unreachable,
                          AppError::network(redact("GET subscribe: " + detail)));
  }
  long status = 0;
  curl_easy_getinfo(client, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return unexpected(status_failure(status));
  if (transfer.body.empty()) {
    return refresh_failed(RefreshFailure::BodyEmpty, AppError::network("subscribe body empty"));
  }
  if (!head_looks_like_profile(transfer.body)) return not_a_profile();
  // A sign-out (or another sign-in) while the answer was on its way: the
  // file would bring the old account's nodes back after it was deleted.
  if (!account.still_current()) {
    return refresh_failed(RefreshFailure::Local,
                          AppError::permission("the account changed during the download"));
  }
  // Node passwords live in this file: owner-only.
  if (auto written = replace_file(target, transfer.body, 0600); !written) {
    return refresh_failed(RefreshFailure::Local, written.error());
  }
  kLog.info("subscription.yaml refreshed", {{"bytes", transfer.body.size()}});
  return {};
}

// The subscribe URL with the base's scheme, host and port; nothing when the
// base is not a URL or does not fit.
std::optional<std::string> moved_onto_base(const CurlUrl& subscribe, const std::string& base_text) {
  auto base = parse_url(base_text);
  if (!base) return std::nullopt;
  auto scheme = url_part(*base, CURLUPART_SCHEME);
  auto host = url_part(*base, CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  auto port = url_part(*base, CURLUPART_PORT);
  CurlUrl candidate(curl_url_dup(subscribe.get()));
  if (!candidate ||
      curl_url_set(candidate.get(), CURLUPART_SCHEME, scheme->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_set(candidate.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK ||
      curl_url_set(candidate.get(), CURLUPART_PORT, port ? port->c_str() : nullptr, 0) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return canonical_url_text(candidate);
}

}  // namespace

Result<std::filesystem::path> subscription_path() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  auto folder = *dir / "clash";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec.message()));
  return folder / "subscription.yaml";
}

std::vector<std::string> subscription_candidates(const std::string& subscribe_url,
                                                 const std::vector<std::string>& base_urls) {
  // Stored or pasted URLs can carry a newline or spaces, which no URL parser takes.
  const std::string_view trimmed = trim_space(subscribe_url);
  std::vector<std::string> raw;
  if (auto subscribe = parse_url(trimmed)) {
    for (const auto& base : base_urls) {
      if (auto moved = moved_onto_base(*subscribe, base)) raw.push_back(std::move(*moved));
    }
    if (auto text = canonical_url_text(*subscribe)) raw.push_back(std::move(*text));
  } else {
    raw.emplace_back(trimmed);
  }

  std::vector<std::string> candidates;
  for (const auto& text : raw) {
    auto normalized = normalize_url_text(text);
    if (normalized.empty()) continue;
    if (std::find(candidates.begin(), candidates.end(), normalized) != candidates.end()) continue;
    candidates.push_back(std::move(normalized));
  }
  return candidates;
}

RefreshStatus refresh_subscription(const AppState& state, const SubscribeUrlStore& keychain,
                                   const SubscriptionFetchOptions& options) {
  // Read before the URL: whatever account change follows is noticed.
  const AccountCheck account{state, state.account_generation()};
  auto subscribe_url = resolve_subscribe_url(state, keychain);
  if (!subscribe_url) return refresh_failed(RefreshFailure::NoSubscribeUrl, subscribe_url.error());
  auto target = subscription_path();
  if (!target) return refresh_failed(RefreshFailure::Local, target.error());

  auto client = make_curl_easy();
  if (!client) {
    return refresh_failed(
        RefreshFailure::Local,
        AppError::internal("build subscription http client: curl_easy_init failed"));
  }
  curl_easy_setopt(client.get(), CURLOPT_USERAGENT, "clash.meta");
  curl_easy_setopt(client.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(client.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(client.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(client.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(client.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(client.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(client.get(), CURLOPT_ACCEPT_ENCODING, "");

  auto candidates = subscription_candidates(
      *subscribe_url, options.base_urls ? *options.base_urls : service_base_urls());
  // Error texts quote the URL; the query holds the account's token.
  QueryRedactor redact(candidates);
  return first_success<void>(
      candidates,
      [&](const std::string& candidate) {
        return fetch_candidate(client.get(), candidate, *target, redact, account);
      },
      // A file that cannot be written fails every candidate the same way.
      [](const RefreshError& e) { return e.reason != RefreshFailure::Local; },
      [](const std::string& candidate, const RefreshError& e) {
        kLog.debug("subscription candidate failed; trying next",
                   {{"candidate", redact_url(candidate)}, {"e", e.error.debug()}});
      },
      RefreshError{RefreshFailure::Unreachable,
                   AppError::network("all subscription endpoints failed")});
}

bool cache_fallback_allowed(RefreshFailure reason) {
  switch (reason) {
    case RefreshFailure::AccountRefused:
    case RefreshFailure::BodyEmpty:
    case RefreshFailure::NotAProfile:
      return false;
    case RefreshFailure::NoSubscribeUrl:
    case RefreshFailure::Local:
    case RefreshFailure::Unreachable:
    case RefreshFailure::HttpStatus:
    case RefreshFailure::BodyBroken:
      return true;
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
    const auto& error = refreshed.error().error;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) {
      diag_line("subscription refresh failed and no cache exists error=" + error.debug());
      return fail(error);
    }
    if (!cache_fallback_allowed(refreshed.error().reason)) {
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
