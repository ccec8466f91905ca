#include <gtest/gtest.h>

#include <cstdlib>

#include "async/runtime.hpp"
#include "persistence/keyring.hpp"
#include "platform/process_run.hpp"

namespace norvel {
namespace {

// Runs the session test below in this same binary, under scripts/keyring-test:
// a private bus with a real, unlocked GNOME keyring.
TEST(KeyringSecretService, RoundTripThroughAPrivateGnomeKeyring) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto ran =
      platform::run_process({std::filesystem::path(NORVEL_SOURCE_DIR) / "scripts/keyring-test",
                             {self.string(), "--gtest_also_run_disabled_tests",
                              "--gtest_filter=KeyringSecretServiceSession.*"},
                             std::nullopt,
                             std::chrono::milliseconds(60000)});
  ASSERT_TRUE(ran) << ran.error().detail;
  EXPECT_TRUE(ran->success()) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out << ran->err;
}

// Only meaningful inside scripts/keyring-test, which the test above runs.
TEST(KeyringSecretServiceSession, DISABLED_StoresReadsReplacesAndDeletesBothItems) {
  if (std::getenv("NORVEL_KEYRING_SESSION") == nullptr)
    GTEST_SKIP() << "needs scripts/keyring-test";
  Keyring keyring(make_platform_secret_store());

  // A fresh keyring: absence is no error, deleting nothing succeeds.
  EXPECT_EQ(*keyring.read_token(), std::nullopt);
  EXPECT_EQ(*keyring.read_subscribe_url(), std::nullopt);
  EXPECT_TRUE(keyring.delete_token());

  const std::string token = "4f1c…tok ✓ \"quoted\"\nnext line";
  ASSERT_TRUE(keyring.write_token(token)) << keyring.write_token(token).error().message();
  ASSERT_TRUE(keyring.write_subscribe_url("https://panel.test/s?token=abc&flag=clash"));
  ASSERT_TRUE(keyring.write_token("second"));  // replaces, never duplicates

  // A later run of the program finds both values in the keychain.
  AsyncRuntime async;
  AppState state;
  CredentialStore restarted(state, std::make_shared<Keyring>(make_platform_secret_store()), async);
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(state.credentials().token, "second");
  EXPECT_EQ(state.credentials().subscribe_url, "https://panel.test/s?token=abc&flag=clash");

  // The items are told apart by account: deleting one leaves the other.
  ASSERT_TRUE(keyring.delete_token());
  EXPECT_EQ(*keyring.read_token(), std::nullopt);
  EXPECT_EQ(*keyring.read_subscribe_url(), "https://panel.test/s?token=abc&flag=clash");
  ASSERT_TRUE(keyring.delete_subscribe_url());
  EXPECT_EQ(*keyring.read_subscribe_url(), std::nullopt);
  EXPECT_TRUE(keyring.delete_subscribe_url());
}

}  // namespace
}  // namespace norvel
