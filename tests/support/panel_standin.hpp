#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "support/temp_env.hpp"

namespace norvel::testing {

// The service panel stand-in as a child process on a free loopback port.
class PanelStandin {
 public:
  PanelStandin();
  const std::string& base_url() const { return base_url_; }
  // Signs in with a seeded account; returns the login data as JSON text.
  std::string login(const std::string& email = "demo@norvelvpn.test",
                    const std::string& password = "Demo123456") const;

 private:
  TempDir dir_;
  std::optional<platform::ChildProcess> process_;
  std::string base_url_;
};

// A small HTTP client for tests: the body of the answer, empty on failure.
std::string http_post_json(const std::string& url, const std::string& json_body,
                           long* status = nullptr);
std::string http_get(const std::string& url, const std::string& user_agent = "",
                     long* status = nullptr);

}  // namespace norvel::testing
