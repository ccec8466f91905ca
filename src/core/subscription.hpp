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
std::vector<std::string> subscription_candidates(const std::string& subscribe_url,
                                                 const std::vector<std::string>& base_urls);

// Downloads the subscription and replaces subscription.yaml with it. Blocks
// for up to the time limit per candidate; run it on the blocking pool.
Status refresh_subscription(const AppState& state, const SubscribeUrlStore& keychain,
                            const SubscriptionFetchOptions& options = {});

// May a start go on with the cached file after this refresh error? Not when
// the service refused the account or sent something that is not a profile.
bool cache_fallback_allowed(const AppError& error);

// The connect sequence's step: refresh, fall back to the cache where allowed,
// and return the profile text to start with.
Result<std::string> load_subscription_for_start(const AppState& state,
                                                const SubscribeUrlStore& keychain,
                                                const SubscriptionFetchOptions& options = {});

}  // namespace norvel
