#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/expected.hpp"

namespace norvel::platform {

// Hands an address to the user's default handler (browser, installer).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Returns once the handler has been started; the system's error text when
  // it could not be.
  virtual Expected<void, std::string> open(const std::string& url) = 0;
};

// Starts `program url` detached from this process: it gets its own session,
// reads /dev/null and writes nowhere, and is never waited for (a handler in
// generic mode runs as long as the browser it starts).
class ToolUrlOpener final : public UrlOpener {
 public:
  explicit ToolUrlOpener(std::filesystem::path program) : program_(std::move(program)) {}
  Expected<void, std::string> open(const std::string& url) override;

 private:
  std::filesystem::path program_;
};

// /usr/bin/open on macOS, xdg-open elsewhere.
std::shared_ptr<UrlOpener> make_url_opener();

// Runs `program` with `args` in a grandchild that nobody waits for: the
// intermediate child is reaped here at once, the grandchild belongs to the
// system. Fails with the system's text when the program could not be started.
Expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

}  // namespace norvel::platform
