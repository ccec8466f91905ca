#pragma once

#include <chrono>

// Every wait on something outside the process has a fixed limit; they all
// live here so they can be read (and reasoned about) together.
namespace norvel::limits {
using namespace std::chrono_literals;

inline constexpr auto kConnect = 30s;
inline constexpr auto kBlockingPlatformStep = 3s;
inline constexpr auto kControllerCall = 5s;
inline constexpr auto kEngineReadiness = 8s;
inline constexpr auto kEngineStop = 2s;
inline constexpr auto kSubscriptionDownload = 10s;
inline constexpr auto kReachabilityProbe = 5s;
inline constexpr auto kServiceRequest = 5s;
inline constexpr auto kCleanQuit = 5s;

// Command surface: a keychain call (it may wait on a prompt), a window
// operation carried out on the main thread, a launch-at-login change, the
// subscription refresh command (several candidates of kSubscriptionDownload).
inline constexpr auto kKeychainCall = 10s;
inline constexpr auto kWindowCall = 5s;
inline constexpr auto kLaunchAtLoginChange = 10s;
inline constexpr auto kSubscriptionRefreshCommand = 45s;

}  // namespace norvel::limits
