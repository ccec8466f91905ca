/*
 * Turns an error's kind and payload into text for logs, users and the page. kind_name() feeds both
 * debug() and envelope(), and envelope() also carries message(). CoreNotRunning and HelperMissing
 * are made without a payload, so they get fixed text or the bare name.
 */
#include "state/app_error.hpp"

#include "state/debug_text.hpp"

namespace norvel {

std::string_view kind_name(AppError::Kind kind) noexcept {
  switch (kind) {
    case AppError::Kind::Network:
      return "Network";
    case AppError::Kind::CoreNotRunning:
      return "CoreNotRunning";
    case AppError::Kind::Permission:
      return "Permission";
    case AppError::Kind::HelperMissing:
      return "HelperMissing";
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::Internal:
      return "Internal";
  }
  // Reached only by a value outside the enumerators. Having no default above lets compilers point
  // out a missing case.
  return "Internal";
}

std::string AppError::message() const {
  switch (kind_) {
    case Kind::CoreNotRunning:
      return "mihomo not running";
    case Kind::HelperMissing:
      return "helper not installed";
    default:
      return payload_;
  }
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Network:
      return "network error: " + payload_;
    case Kind::CoreNotRunning:
      return "mihomo not running";
    case Kind::Permission:
      return "permission denied: " + payload_;
    case Kind::HelperMissing:
      return "helper not installed";
    case Kind::Io:
      return "io error: " + payload_;
    case Kind::Internal:
      return "internal: " + payload_;
  }
  return payload_;
}

std::string AppError::debug() const {
  std::string out(kind_name(kind_));
  // Without this return the two would print empty quotes, as in CoreNotRunning("").
  if (kind_ == Kind::CoreNotRunning || kind_ == Kind::HelperMissing) return out;
  return out + "(" + debug_quote(payload_) + ")";
}

nlohmann::ordered_json AppError::envelope() const {
  nlohmann::ordered_json out;
  // ordered_json keeps insertion order, so "kind" comes before "message".
  out["kind"] = std::string(kind_name(kind_));
  out["message"] = message();
  return out;
}

}  // namespace norvel
