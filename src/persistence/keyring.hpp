#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "state/app_error.hpp"
#include "state/app_state.hpp"

namespace norvel {

// The two keychain items: generic passwords addressed by service and account.
inline constexpr std::string_view kKeyringService = "com.norvel.desktop";
inline constexpr std::string_view kTokenAccount = "auth_data";
inline constexpr std::string_view kSubscribeUrlAccount = "subscribe_url";

// Why a secret-store call failed: the item could not be addressed at all, or
// the call itself failed. `text` is the platform's own error text.
struct SecretStoreError {
  enum class Stage { Entry, Call };
  Stage stage = Stage::Call;
  std::string text;
};

template <class T>
using SecretResult = Expected<T, SecretStoreError>;

// The platform's store of generic passwords. Every call blocks, possibly on a
// prompt; run them on the blocking pool.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Nothing when no such item exists.
  virtual SecretResult<std::optional<std::string>> read(std::string_view service,
                                                        std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual SecretResult<void> write(std::string_view service, std::string_view account,
                                   std::string_view value) = 0;
  // An item that does not exist counts as removed.
  virtual SecretResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// Security.framework on macOS, the Secret Service (libsecret) elsewhere.
std::shared_ptr<SecretStore> make_platform_secret_store();

// The keychain operations on the two items, with the program's error texts
// ("keyring get token: …"). Blocking.
class Keyring {
 public:
  explicit Keyring(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

  Result<std::optional<std::string>> read_token() const;
  Status write_token(std::string_view token) const;
  Status delete_token() const;
  Result<std::optional<std::string>> read_subscribe_url() const;
  Status write_subscribe_url(std::string_view url) const;
  Status delete_subscribe_url() const;

 private:
  std::shared_ptr<SecretStore> store_;
};

// The credentials as the program uses them: AppState's cache is the truth for
// the running process, the keychain the durable copy behind it. Keychain
// trouble is logged and never fails a caller (except the token read at
// start-up). The cache lock is never held during a keychain call.
class CredentialStore {
 public:
  // Keychain calls run on the runtime's keychain pool.
  CredentialStore(AppState& state, std::shared_ptr<const Keyring> keyring, AsyncRuntime& async,
                  std::chrono::milliseconds keychain_limit = limits::kKeychainCall);

  // Start-up: fills the cache from the keychain. Blocks the caller. A failed
  // token read is returned and leaves the cache empty; a failed subscribe-URL
  // read alone is dropped.
  Status load();

  // Sign-in: both values into the cache, then into the keychain.
  boost::asio::awaitable<void> save(std::string token, std::string subscribe_url);
  // A new subscribe URL: cache, then keychain.
  boost::asio::awaitable<void> save_subscribe_url(std::string url);
  // Sign-out: empties the cache, then deletes both items (each attempted even
  // when the other fails).
  boost::asio::awaitable<void> clear();

  // For a subscription fetch: the cached URL when present and not empty,
  // else the keychain's. Blocks.
  Result<std::optional<std::string>> subscribe_url_for_fetch() const;

  std::shared_ptr<const Keyring> keyring() const { return keyring_; }

 private:
  // Runs keychain work on the pool. The caller goes on after the limit; work
  // already begun finishes (and logs) whenever the keychain answers.
  template <class Work>
  boost::asio::awaitable<void> on_pool(const char* what, Work work);

  AppState& state_;
  std::shared_ptr<const Keyring> keyring_;
  boost::asio::thread_pool& pool_;
  std::chrono::milliseconds keychain_limit_;
};

}  // namespace norvel
