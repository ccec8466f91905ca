#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "state/expected.hpp"

namespace norvel {

// The one error type of the program. Commands hand it to the page as the
// envelope {kind, message}; logs print its debug form.
class AppError {
 public:
  enum class Kind { Network, CoreNotRunning, Permission, HelperMissing, Io, Internal };

  AppError() = default;

  static AppError network(std::string message) { return {Kind::Network, std::move(message)}; }
  static AppError core_not_running() { return {Kind::CoreNotRunning, {}}; }
  static AppError permission(std::string message) { return {Kind::Permission, std::move(message)}; }
  static AppError helper_missing() { return {Kind::HelperMissing, {}}; }
  static AppError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static AppError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // The variant's own message: the payload, or the fixed text of the
  // payload-less variants.
  std::string message() const;
  // "network error: …", "mihomo not running", … as users and logs read it.
  std::string display() const;
  // Variant name and payload, e.g. Internal("empty node name") or CoreNotRunning.
  std::string debug() const;
  // {"kind": "Internal", "message": "empty node name"} for the page.
  nlohmann::ordered_json envelope() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

  Kind kind_ = Kind::Internal;
  std::string payload_;
};

std::string_view kind_name(AppError::Kind kind) noexcept;

template <class T>
using Result = Expected<T, AppError>;
using Status = Expected<void, AppError>;

inline Unexpected<AppError> fail(AppError error) {
  return {std::move(error)};
}

}  // namespace norvel
