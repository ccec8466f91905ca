#pragma once

#include <chrono>

// Every wait on something outside the process has a fixed limit; they all
// live here so they can be read (and reasoned about) together.
namespace norvel::limits {
using namespace std::chrono_literals;

inline constexpr auto kConnect = 30s;
inline constexpr auto kBlockingPlatformStep = 3s;
inline constexpr auto kControllerCall = 5s;
// A profile reload or provider refresh: the engine answers once the whole
// reload is done (provider fetches, geo downloads included).
inline constexpr auto kEngineReload = 30s;
inline constexpr auto kEngineReadiness = 8s;
inline constexpr auto kEngineStop = 2s;
// How long a stopped engine gets to shut down cleanly before SIGKILL.
inline constexpr auto kEngineStopGrace = 2s;
inline constexpr auto kSubscriptionDownload = 10s;
inline constexpr auto kReachabilityProbe = 5s;
inline constexpr auto kServiceRequest = 5s;
// The share of a page request's limit that may go to reaching the server, so
// a blackholed base leaves time to try the next one.
inline constexpr auto kServiceConnect = 3s;
inline constexpr auto kCleanQuit = 5s;
// After the event loop has ended: how long work still running (a transfer
// being cancelled, a keychain prompt) may hold the process before it exits
// anyway.
inline constexpr auto kShutdownJoin = 2s;

// Network watch: how often reachability is checked (each target gets
// kReachabilityProbe), and how long one pause between checks must really have
// taken to count as a sleep of the machine.
inline constexpr auto kNetworkCheckPeriod = 30s;
inline constexpr auto kWakeThreshold = 60s;

// The engine supervisor: readiness probing, the blocking steps of a start,
// waiting for children that were killed and for an engine left over by an
// earlier run.
inline constexpr auto kEngineReadinessProbe = 500ms;
// A start whose engine says it is fetching geo data may take this long in
// all (the engine allows each file 90 s).
inline constexpr auto kEngineGeoDownload = 90s;
// After the controller answers: how long the engine may take to serve its
// mixed port, and to load its HTTP providers (it closes every proxied
// connection until they have loaded).
inline constexpr auto kEngineListen = 5s;
inline constexpr auto kEngineProviders = 10s;
inline constexpr auto kEngineServingPause = 100ms;
inline constexpr auto kEngineReadinessPause = 100ms;
inline constexpr auto kEngineLaunchStep = 10s;
inline constexpr auto kEngineLogCollect = 10s;
inline constexpr auto kChildExitPoll = 10ms;
inline constexpr auto kLeftoverEngineGone = 2s;

// Connection runtime: the engine watchdog, the engine's feeds and the
// start-up node choice.
inline constexpr auto kWatchdogPeriod = 2s;
inline constexpr auto kWatchdogFirstBackoff = 500ms;
inline constexpr auto kWatchdogSecondBackoff = 2s;
inline constexpr auto kWatchdogThirdBackoff = 8s;
// Three restarts within this window and the next crash ends in CoreCrashed.
inline constexpr auto kWatchdogRestartWindow = 5min;
inline constexpr auto kFeedConnect = 5s;  // TCP connect and WebSocket handshake
inline constexpr auto kFeedReconnectPause = 500ms;
inline constexpr auto kStartupDelayTest = 6s;  // one delay test, whatever the engine does
// The pool's wait for the subscription download outlasts the connect limit
// by this much, so the connect limit is what the user sees.
inline constexpr auto kDownloadWaitMargin = 1s;

// Command surface: a keychain call (it may wait on a prompt), a window
// operation carried out on the main thread, a launch-at-login change, the
// subscription refresh command (several candidates of kSubscriptionDownload).
inline constexpr auto kKeychainCall = 10s;
inline constexpr auto kWindowCall = 5s;
inline constexpr auto kLaunchAtLoginChange = 10s;
inline constexpr auto kSubscriptionRefreshCommand = 45s;

// A main window hidden this long gives its page and the web engine's
// processes back; showing it builds the page again. While something still
// needs the page (another window of the program, a call of the page not yet
// answered, such as an update download) the release is tried again after
// kReleaseRetry.
inline constexpr auto kReleaseHiddenPage = 3min;
inline constexpr auto kReleaseRetry = 30s;
// The engine frees a released profile's memory on its own threads; the heap's
// free pages go back to the system once that is done.
inline constexpr auto kReleaseTrim = 5s;

// Node commands: one TCP delay probe of a node's server, name resolution
// included.
inline constexpr auto kNodeTcpProbe = 3s;

// Self-update: one request to the service (version check, event report); a
// mirror's connect and silence limits; the pace of progress events; the
// installer's head start before the application quits; a file step (hash,
// rename, folder); the outer wait for one download, which the silence limit
// normally ends long before.
inline constexpr auto kUpdateServiceRequest = 15s;
inline constexpr auto kUpdateConnect = 15s;
inline constexpr auto kUpdateIdle = 30s;
inline constexpr auto kUpdateProgressInterval = 500ms;
inline constexpr auto kUpdateQuitPause = 500ms;
inline constexpr auto kUpdateFileStep = 120s;
inline constexpr auto kUpdateDownloadWait = 6h;

}  // namespace norvel::limits
