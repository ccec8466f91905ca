#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persistence/keyring.hpp"

namespace norvel {

// A secret store held in memory, for tests: items keyed by service and
// account, and failures that can be switched on per operation and account.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Operation { Read, Write, Remove };

  SecretResult<std::optional<std::string>> read(std::string_view service,
                                                std::string_view account) override;
  SecretResult<void> write(std::string_view service, std::string_view account,
                           std::string_view value) override;
  SecretResult<void> remove(std::string_view service, std::string_view account) override;

  // Every later `operation` on `account` (any account when empty) fails with
  // `error` until clear_failures().
  void fail(Operation operation, SecretStoreError error, std::string account = {});
  void clear_failures();

  std::optional<std::string> item(std::string_view service, std::string_view account) const;
  void put(std::string_view service, std::string_view account, std::string value);
  std::size_t call_count() const;

 private:
  struct Failure {
    Operation operation;
    std::string account;
    SecretStoreError error;
  };
  std::optional<SecretStoreError> failure_for(Operation operation, std::string_view account) const;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::vector<Failure> failures_;
  std::size_t calls_ = 0;
};

}  // namespace norvel
