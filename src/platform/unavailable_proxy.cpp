/*
 * Answers every set with an error, whatever host and port are given.
 */
#include "platform/unavailable_proxy.hpp"

namespace norvel::platform {

Status UnavailableSystemProxy::set(const std::string&, std::uint16_t) {
  return fail(AppError::internal("no system proxy setting on this desktop"));
}

}  // namespace norvel::platform
