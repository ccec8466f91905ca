#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/limits.hpp"
#include "state/app_error.hpp"
#include "state/app_state.hpp"

namespace norvel {

// Reads the subscribe URL from the keychain: nothing when there is no entry.
using SubscribeUrlStore = std::function<Result<std::optional<std::string>>()>;

struct SubscriptionFetchOptions {
  std::chrono::milliseconds timeout = limits::kSubscriptionDownload;
  // The service bases to try first; service_base_urls() when not given.
  std::optional<std::vector<std::string>> base_urls;
};

// clash/subscription.yaml under the data directory; the folder is created.
Result<std::filesystem::path> subscription_path();

// The URLs a refresh tries, in order: the subscribe URL moved onto each
// service base, then the subscribe URL itself; normalised, without repeats.
// A server is one server however its host is cased and whether or not its
// scheme's default port is written out.
std::vector<std::string> subscription_candidates(const std::string& subscribe_url,
                                                 const std::vector<std::string>& base_urls);

// What went wrong in a refresh, as the cache decision needs to know it.
enum class RefreshFailure {
  NoSubscribeUrl,  // not on file, or the keychain failed
  Local,           // data folder, HTTP client or file write
  Unreachable,     // no answer: transport failure, time-out, nothing to fetch
  HttpStatus,      // an answer outside 2xx other than a refusal
  AccountRefused,  // 401 or 403
  BodyBroken,      // a 2xx answer whose body could not be read whole
  BodyEmpty,
  NotAProfile,  // the head of the body holds no profile key (an HTML page, base64)
};

struct RefreshError {
  RefreshFailure reason = RefreshFailure::Local;
  AppError error;  // what the user and the logs are told
};
using RefreshStatus = Expected<void, RefreshError>;

// Downloads the subscription and replaces subscription.yaml with it. Blocks
// for up to the time limit per candidate; run it on the blocking pool. When
// every candidate fails, the last candidate's error is returned.
RefreshStatus refresh_subscription(const AppState& state, const SubscribeUrlStore& keychain,
                                   const SubscriptionFetchOptions& options = {});

// May a start go on with the cached file after a refresh failed this way?
// Not when the service refused the account or sent something that is not a
// profile; yes when it could not be reached or failed otherwise.
bool cache_fallback_allowed(RefreshFailure reason);

// The connect sequence's step: refresh, fall back to the cache where allowed,
// and return the profile text to start with.
Result<std::string> load_subscription_for_start(const AppState& state,
                                                const SubscribeUrlStore& keychain,
                                                const SubscriptionFetchOptions& options = {});

}  // namespace norvel
