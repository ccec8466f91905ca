/*
 * Keeps secrets in a map and lets chosen operations fail on demand. Reads, writes and removals
 * each take the mutex, count the call and look for a planted failure before they touch the map.
 * The inspection and setup methods share that state and mutex but bypass both the count and the
 * failures, so a test can arrange or check items while a failure is active.
 */
#include "persistence/keyring_memory.hpp"

namespace norvel {

namespace {
std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}
}  // namespace

// Takes no lock: the caller must already hold mutex_, which is not recursive. The first match in
// insertion order wins, so a failure planted for any account hides a later one for a specific
// account.
std::optional<SecretStoreError> MemorySecretStore::failure_for(Operation operation,
                                                               std::string_view account) const {
  for (const auto& failure : failures_) {
    if (failure.operation == operation && (failure.account.empty() || failure.account == account)) {
      return failure.error;
    }
  }
  return std::nullopt;
}

SecretResult<std::optional<std::string>> MemorySecretStore::read(std::string_view service,
                                                                 std::string_view account) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so calls that are made to fail count too.
  ++calls_;
  if (auto failure = failure_for(Operation::Read, account)) return unexpected(*failure);
  auto found = items_.find(key(service, account));
  // A missing item is a success holding an empty optional, not an error.
  if (found == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

SecretResult<void> MemorySecretStore::write(std::string_view service, std::string_view account,
                                            std::string_view value) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (auto failure = failure_for(Operation::Write, account)) return unexpected(*failure);
  items_[key(service, account)] = std::string(value);
  return {};
}

SecretResult<void> MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (auto failure = failure_for(Operation::Remove, account)) return unexpected(*failure);
  // Erasing an absent key does nothing, so a repeated removal still succeeds.
  items_.erase(key(service, account));
  return {};
}

void MemorySecretStore::fail(Operation operation, SecretStoreError error, std::string account) {
  std::lock_guard lock(mutex_);
  failures_.push_back({operation, std::move(account), std::move(error)});
}

void MemorySecretStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<std::string> MemorySecretStore::item(std::string_view service,
                                                   std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find(key(service, account));
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void MemorySecretStore::put(std::string_view service, std::string_view account, std::string value) {
  std::lock_guard lock(mutex_);
  items_[key(service, account)] = std::move(value);
}

std::size_t MemorySecretStore::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace norvel
