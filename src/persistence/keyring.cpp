/*
 * Keeps the sign-in token and subscribe URL in the platform's secret store, with the in-memory
 * state as the copy the running program uses. One layer maps each item to its account name and
 * gives errors their prefix; the layer above updates the cache first and then sends the blocking
 * store calls to a thread pool. Waiting there is bounded, and trouble is logged instead of
 * returned. Start-up loading and the URL lookup for a fetch call the store directly on the
 * caller's thread.
 */
#include "persistence/keyring.hpp"

#include <utility>

#include "async/blocking.hpp"
#include "boot_log/log.hpp"

namespace norvel {

namespace {

const Logger kLog{"persistence::keyring"};

// "keyring entry: …" when the item could not be addressed, else the
// operation's own prefix.
AppError keyring_error(const SecretStoreError& error, std::string_view operation) {
  if (error.stage == SecretStoreError::Stage::Entry) {
    return AppError::internal("keyring entry: " + error.text);
  }
  return AppError::internal(std::string(operation) + ": " + error.text);
}

// A missing item is a success holding an empty optional; only a failed store call becomes an
// error. Callers must check both levels.
Result<std::optional<std::string>> read_item(SecretStore& store, std::string_view account,
                                             std::string_view operation) {
  auto value = store.read(kKeyringService, account);
  if (!value) return fail(keyring_error(value.error(), operation));
  return std::move(*value);
}

Status write_item(SecretStore& store, std::string_view account, std::string_view value,
                  std::string_view operation) {
  auto written = store.write(kKeyringService, account, value);
  if (!written) return fail(keyring_error(written.error(), operation));
  return {};
}

Status remove_item(SecretStore& store, std::string_view account, std::string_view operation) {
  auto removed = store.remove(kKeyringService, account);
  if (!removed) return fail(keyring_error(removed.error(), operation));
  return {};
}

// Shared by save and save_subscribe_url, and called from work on the keychain pool. The failure
// ends here as a warning, since the cache already holds the new URL.
void write_subscribe_url_logged(const Keyring& keyring, std::string_view url) {
  if (auto written = keyring.write_subscribe_url(url); !written) {
    kLog.warn("keyring save_subscribe_url failed; relying on in-memory cache",
              {{"e", written.error().debug()}});
  }
}

}  // namespace

Result<std::optional<std::string>> Keyring::read_token() const {
  return read_item(*store_, kTokenAccount, "keyring get token");
}

Status Keyring::write_token(std::string_view token) const {
  return write_item(*store_, kTokenAccount, token, "keyring set token");
}

Status Keyring::delete_token() const {
  return remove_item(*store_, kTokenAccount, "keyring delete token");
}

Result<std::optional<std::string>> Keyring::read_subscribe_url() const {
  return read_item(*store_, kSubscribeUrlAccount, "keyring get sub_url");
}

Status Keyring::write_subscribe_url(std::string_view url) const {
  return write_item(*store_, kSubscribeUrlAccount, url, "keyring set sub_url");
}

Status Keyring::delete_subscribe_url() const {
  return remove_item(*store_, kSubscribeUrlAccount, "keyring delete sub_url");
}

CredentialStore::CredentialStore(AppState& state, std::shared_ptr<const Keyring> keyring,
                                 AsyncRuntime& async, std::chrono::milliseconds keychain_limit)
    : state_(state),
      keyring_(std::move(keyring)),
      pool_(async.keychain_pool()),
      keychain_limit_(keychain_limit) {}

template <class Work>
boost::asio::awaitable<void> CredentialStore::on_pool(const char* what, Work work) {
  // Waits at most keychain_limit_. A timeout and a failed call both end in a log line and a normal
  // return, so the awaiting save or clear completes either way and its caller cannot tell the
  // difference.
  auto done = co_await blocking(pool_, std::move(work), keychain_limit_);
  if (!done && done.error().kind == BlockingError::Kind::TimedOut) {
    kLog.warn("keychain still busy; going on with the in-memory cache",
              {{"operation", what}, {"limit_ms", keychain_limit_.count()}});
  } else if (!done) {
    kLog.warn("keychain call failed", {{"operation", what}, {"e", done.error().detail}});
  }
}

Status CredentialStore::load() {
  auto token = keyring_->read_token();
  auto subscribe_url = keyring_->read_subscribe_url();
  // The token alone decides the outcome. Without one the cache is left untouched, even if a
  // subscribe URL was read.
  if (!token) return fail(token.error());
  if (!*token) return {};
  CredentialCache cache;
  cache.token = std::move(**token);
  // A failed read and a missing item look alike from here on: the cached URL stays unset, and
  // subscribe_url_for_fetch asks the keychain again later.
  if (subscribe_url && *subscribe_url) cache.subscribe_url = std::move(**subscribe_url);
  state_.set_credentials(std::move(cache));
  return {};
}

boost::asio::awaitable<void> CredentialStore::save(std::string token, std::string subscribe_url) {
  // The cache takes copies, because both strings are moved into the work below. Setting it before
  // the first suspension lets the rest of the program use the new credentials while the keychain
  // is still busy.
  state_.set_credentials({token, subscribe_url});
  // The work owns a share of the keyring and captures no this: it may still be running after the
  // time limit, when this object need no longer exist.
  auto keyring = keyring_;
  auto work = [keyring, token = std::move(token), subscribe_url = std::move(subscribe_url)] {
    if (auto written = keyring->write_token(token); written) {
      kLog.debug("token saved to keychain");
    } else {
      kLog.warn("keyring save_token failed; relying on in-memory cache",
                {{"e", written.error().debug()}});
    }
    // Runs whether or not the token was written, so one failed item does not cost the other.
    write_subscribe_url_logged(*keyring, subscribe_url);
  };
  auto task = on_pool("save", std::move(work));
  co_await std::move(task);
}

boost::asio::awaitable<void> CredentialStore::save_subscribe_url(std::string url) {
  state_.set_subscribe_url(url);
  auto keyring = keyring_;
  auto work = [keyring, url = std::move(url)] { write_subscribe_url_logged(*keyring, url); };
  auto task = on_pool("save_subscribe_url", std::move(work));
  co_await std::move(task);
}

boost::asio::awaitable<void> CredentialStore::clear() {
  // Signing out takes effect in memory at once, whatever the keychain does afterwards.
  state_.set_credentials({});
  auto keyring = keyring_;
  auto work = [keyring] {
    // Both deletions are attempted: a token item left behind must not keep
    // the subscription URL of the account that signed out, nor the reverse.
    std::string failures;
    if (auto removed = keyring->delete_token(); removed) {
      kLog.debug("token cleared from keychain");
    } else {
      failures = removed.error().debug();
    }
    if (auto removed = keyring->delete_subscribe_url(); !removed) {
      // Joins the texts only when both deletions failed, as in "first; second"; a single failure
      // is logged without the separator.
      failures += (failures.empty() ? "" : "; ") + removed.error().debug();
    }
    if (!failures.empty()) {
      kLog.warn("keyring clear_all failed; in-memory cache cleared anyway", {{"e", failures}});
    }
  };
  auto task = on_pool("clear", std::move(work));
  co_await std::move(task);
}

Result<std::optional<std::string>> CredentialStore::subscribe_url_for_fetch() const {
  // An empty cached URL counts as absent, so the keychain is asked in that case too.
  if (auto cached = state_.credentials().subscribe_url; cached && !cached->empty()) {
    return std::optional<std::string>(*cached);
  }
  // The value read is not put into the cache, so a later call with no cached URL blocks on the
  // keychain again.
  return keyring_->read_subscribe_url();
}

}  // namespace norvel
