#include "core/http/bounded_body.hpp"

namespace norvel {

std::size_t BoundedBody::append(char* data, std::size_t size, std::size_t count, void* target) {
  auto& body = *static_cast<BoundedBody*>(target);
  const std::size_t length = size * count;
  if (length > kMaxResponseBody - body.text.size()) {
    body.too_large = true;
    // What was kept goes now, not when the request's record is dropped.
    std::string().swap(body.text);
    return 0;
  }
  body.text.append(data, length);
  return length;
}

}  // namespace norvel
