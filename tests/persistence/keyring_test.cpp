/*
 * Checks Keyring, which turns secret store calls into named items and error texts, and
 * CredentialStore, which keeps those items in step with the credentials cached in AppState. A
 * MemorySecretStore stands in for the system keychain and can be told to fail a given operation,
 * for one account or for both. Tests seed the store, run a load, save or clear, and then compare
 * the cache, the store and the captured log. Saving and clearing update the cache even when the
 * keychain refuses; loading reports an error only when the token cannot be read.
 */
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "boot_log/log.hpp"
#include "persistence/keyring.hpp"
#include "persistence/keyring_memory.hpp"
#include "support/async_run.hpp"

namespace norvel {
namespace {

using Op = MemorySecretStore::Operation;
using Stage = SecretStoreError::Stage;

TEST(Keyring, ErrorTextsNameTheOperation) {
  struct Case {
    Op op;
    Stage stage;
    std::function<AppError(const Keyring&)> run;
    std::string message;
  };
  // A failure at Stage::Call names the verb and the item, as in "keyring set token: denied", while
  // Stage::Entry gives only "keyring entry: denied". The item names in the messages, token and
  // sub_url, are not the account names used in the store.
  const std::vector<Case> cases = {
      {Op::Read, Stage::Call, [](const Keyring& k) { return k.read_token().error(); },
       "keyring get token: denied"},
      {Op::Write, Stage::Call, [](const Keyring& k) { return k.write_token("t").error(); },
       "keyring set token: denied"},
      {Op::Remove, Stage::Call, [](const Keyring& k) { return k.delete_token().error(); },
       "keyring delete token: denied"},
      {Op::Read, Stage::Call, [](const Keyring& k) { return k.read_subscribe_url().error(); },
       "keyring get sub_url: denied"},
      {Op::Write, Stage::Call, [](const Keyring& k) { return k.write_subscribe_url("u").error(); },
       "keyring set sub_url: denied"},
      {Op::Remove, Stage::Call, [](const Keyring& k) { return k.delete_subscribe_url().error(); },
       "keyring delete sub_url: denied"},
      {Op::Write, Stage::Entry, [](const Keyring& k) { return k.write_token("t").error(); },
       "keyring entry: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto store = std::make_shared<MemorySecretStore>();
    store->fail(c.op, {c.stage, "denied"});
    auto error = c.run(Keyring(store));
    EXPECT_EQ(error.kind(), AppError::Kind::Internal);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(Keyring, ItemsAreAddressedByServiceAndAccountAndAbsenceIsNoError) {
  auto store = std::make_shared<MemorySecretStore>();
  Keyring keyring(store);
  EXPECT_EQ(*keyring.read_token(), std::nullopt);
  EXPECT_TRUE(keyring.delete_token());
  ASSERT_TRUE(keyring.write_token("tok"));
  // An empty string is a real value: it is stored as an item and must not be confused with an
  // absent one, which reads as nullopt.
  ASSERT_TRUE(keyring.write_subscribe_url(""));
  // The names are spelled out here, so changing the service or account constants fails this test.
  // Items already stored under the old names would no longer be found.
  EXPECT_EQ(store->item("com.norvel.desktop", "auth_data"), "tok");
  EXPECT_EQ(store->item("com.norvel.desktop", "subscribe_url"), "");
  ASSERT_TRUE(keyring.write_token("tok2"));
  EXPECT_EQ(*keyring.read_token(), "tok2");
}

// Start-up: the token decides; the URL comes along only with a token.
TEST(CredentialStore, LoadFillsTheCacheOnlyFromAReadableToken) {
  struct Case {
    const char* name;
    std::optional<std::string> token, url;
    std::optional<Op> failing;
    std::string failing_account;
    bool ok;
    CredentialCache expected;
  };
  // A URL without a token is ignored and the load still succeeds with an empty cache. A failed URL
  // read is tolerated as well and leaves {"t", nullopt}; only a failed token read turns into an
  // error.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, "", true, {}},
      {"both stored", "t", "u", std::nullopt, "", true, {"t", "u"}},
      {"url without token", std::nullopt, "u", std::nullopt, "", true, {}},
      {"token read fails", "t", "u", Op::Read, "auth_data", false, {}},
      {"url read fails alone", "t", "u", Op::Read, "subscribe_url", true, {"t", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRuntime async;
    AppState state;
    auto store = std::make_shared<MemorySecretStore>();
    if (c.token) store->put(kKeyringService, kTokenAccount, *c.token);
    if (c.url) store->put(kKeyringService, kSubscribeUrlAccount, *c.url);
    // The account limits the failure to one item, which lets the token read succeed while the URL
    // read fails.
    if (c.failing) store->fail(*c.failing, {Stage::Call, "locked"}, c.failing_account);
    CredentialStore credentials(state, std::make_shared<Keyring>(store), async);
    auto loaded = credentials.load();
    EXPECT_EQ(loaded.has_value(), c.ok);
    if (!loaded) {
      // Only the row with the failing token read comes here, so one fixed text is enough.
      EXPECT_EQ(loaded.error().message(), "keyring get token: locked");
    }
    EXPECT_EQ(state.credentials().token, c.expected.token);
    EXPECT_EQ(state.credentials().subscribe_url, c.expected.subscribe_url);
  }
}

TEST(CredentialStore, SignInKeepsTheCacheWhenTheKeychainRefuses) {
  AsyncRuntime async;
  AppState state;
  auto store = std::make_shared<MemorySecretStore>();
  // No account is given, so writing the token and writing the URL both fail, and the log must hold
  // a warning for each.
  store->fail(Op::Write, {Stage::Call, "User interaction is not allowed. (-25308)"});
  CredentialStore credentials(state, std::make_shared<Keyring>(store), async);

  // The capture has to exist before the save runs, or the warnings checked below would be missed.
  ScopedLogCapture logs;
  testing::run(async, credentials.save("tok", "https://panel.test/s?token=abc"));
  EXPECT_EQ(state.credentials().token, "tok");
  EXPECT_EQ(state.credentials().subscribe_url, "https://panel.test/s?token=abc");
  EXPECT_TRUE(logs.contains("keyring save_token failed; relying on in-memory cache"));
  EXPECT_TRUE(logs.contains("keyring set token: User interaction is not allowed. (-25308)"));
  EXPECT_TRUE(logs.contains("keyring save_subscribe_url failed; relying on in-memory cache"));
  EXPECT_FALSE(logs.contains("token saved to keychain"));

  // A restart finds nothing: this run alone knows the account.
  AppState restarted;
  // A fresh AppState over the same store acts as the next start of the program: the cache is gone
  // and only what reached the store remains.
  CredentialStore next(restarted, std::make_shared<Keyring>(store), async);
  // The load succeeds although the sign-in was never stored, because an absent token is no error.
  ASSERT_TRUE(next.load());
  EXPECT_EQ(restarted.credentials().token, std::nullopt);
}

TEST(CredentialStore, SignOutTriesBothDeletionsAndWarnsOnceOnlyOnFailure) {
  struct Case {
    const char* name;
    std::string failing_account;  // empty: no failure
    bool token_left, url_left;
    bool warned;
  };
  // A failed deletion must not stop the other one: when the token's fails, the URL is still
  // removed, and the reverse. Either failure alone is enough for the warning.
  const std::vector<Case> cases = {
      {"all fine", "", false, false, false},
      {"token deletion fails", "auth_data", true, false, true},
      {"url deletion fails", "subscribe_url", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRuntime async;
    AppState state;
    // The cache and the store are filled separately, so the checks can tell which of the two
    // clear() emptied.
    state.set_credentials({"t", "u"});
    auto store = std::make_shared<MemorySecretStore>();
    store->put(kKeyringService, kTokenAccount, "t");
    store->put(kKeyringService, kSubscribeUrlAccount, "u");
    if (!c.failing_account.empty()) {
      store->fail(Op::Remove, {Stage::Call, "denied"}, c.failing_account);
    }
    CredentialStore credentials(state, std::make_shared<Keyring>(store), async);

    ScopedLogCapture logs;
    testing::run(async, credentials.clear());
    // Expected in all rows: the user is signed out in this run even if the keychain keeps an item.
    EXPECT_EQ(state.credentials().token, std::nullopt);
    EXPECT_EQ(state.credentials().subscribe_url, std::nullopt);
    EXPECT_EQ(store->item(kKeyringService, kTokenAccount).has_value(), c.token_left);
    EXPECT_EQ(store->item(kKeyringService, kSubscribeUrlAccount).has_value(), c.url_left);
    EXPECT_EQ(logs.contains("keyring clear_all failed; in-memory cache cleared anyway"), c.warned);
  }
}

TEST(CredentialStore, AnEmptyCachedUrlSendsTheFetchToTheKeychain) {
  AsyncRuntime async;
  AppState state;
  auto store = std::make_shared<MemorySecretStore>();
  CredentialStore credentials(state, std::make_shared<Keyring>(store), async);
  testing::run(async, credentials.save("t", ""));
  EXPECT_EQ(state.credentials().subscribe_url, "");
  EXPECT_EQ(store->item(kKeyringService, kSubscribeUrlAccount), "");

  // Changes the store behind the cache, so the cached "" and the stored URL now differ and the
  // result shows which one was used.
  store->put(kKeyringService, kSubscribeUrlAccount, "https://from.keychain/s");
  // An empty cached URL counts as not known, so the lookup goes on to the keychain instead of
  // returning "".
  EXPECT_EQ(*credentials.subscribe_url_for_fetch(), "https://from.keychain/s");
  testing::run(async, credentials.save_subscribe_url("https://cached/s"));
  EXPECT_EQ(*credentials.subscribe_url_for_fetch(), "https://cached/s");
}

}  // namespace
}  // namespace norvel
