// The Secret Service through libsecret's synchronous calls (every platform
// but macOS). Items carry the attributes "service" and "account" and are
// matched on those alone, whatever schema name they were stored under.
#ifndef __APPLE__

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "persistence/keyring.hpp"

namespace norvel {

namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct PasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.norvel.desktop";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

SecretStoreError call_error(const ErrorPtr& error) {
  return {SecretStoreError::Stage::Call,
          error && error->message ? error->message : "unknown error"};
}

class LibsecretStore final : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> read(std::string_view service,
                                                std::string_view account) override {
    const std::string s(service), a(account);
    std::lock_guard lock(mutex_);
    GError* raw = nullptr;
    PasswordPtr password(secret_password_lookup_sync(&credential_schema(), nullptr, &raw, "service",
                                                     s.c_str(), "account", a.c_str(),
                                                     static_cast<const char*>(nullptr)));
    ErrorPtr error(raw);
    // NULL without an error is "no such item" (a locked collection reads so too).
    if (error) return unexpected(call_error(error));
    if (!password) return std::optional<std::string>();
    return std::optional<std::string>(password.get());
  }

  SecretResult<void> write(std::string_view service, std::string_view account,
                           std::string_view value) override {
    const std::string s(service), a(account), v(value);
    const std::string label = s + " " + a;
    std::lock_guard lock(mutex_);
    GError* raw = nullptr;
    gboolean stored = secret_password_store_sync(
        &credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &raw,
        "service", s.c_str(), "account", a.c_str(), static_cast<const char*>(nullptr));
    ErrorPtr error(raw);
    if (!stored || error) return unexpected(call_error(error));
    return {};
  }

  SecretResult<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    std::lock_guard lock(mutex_);
    GError* raw = nullptr;
    // FALSE without an error: nothing matched, which counts as removed.
    secret_password_clear_sync(&credential_schema(), nullptr, &raw, "service", s.c_str(), "account",
                               a.c_str(), static_cast<const char*>(nullptr));
    ErrorPtr error(raw);
    if (error) return unexpected(call_error(error));
    return {};
  }

 private:
  // One call at a time: a prompt from one call must not race another.
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<SecretStore> make_platform_secret_store() {
  return std::make_shared<LibsecretStore>();
}

}  // namespace norvel

#endif  // !__APPLE__
