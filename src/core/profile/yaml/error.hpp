#pragma once

#include <string>

namespace norvel::yaml {

// Why a document could not be read or written; the text names the place.
struct Error {
  std::string message;
};

}  // namespace norvel::yaml
