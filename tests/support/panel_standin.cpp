/*
 * Runs the panel as a Node child process and talks to it over HTTP with libcurl. The constructor
 * returns once the child has written its base address to a log file, and login builds its URL on
 * that address. Both HTTP helpers prepare a curl handle and pass it to perform, which runs the
 * transfer and frees the handle.
 */
#include "support/panel_standin.hpp"

#include <curl/curl.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace norvel::testing {

namespace {
// libcurl treats a return value other than the byte count it passed in as a write error and aborts
// the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Frees the handle, so callers must not use it afterwards. An HTTP error such as 404 still returns
// its body; a failed transfer gives an empty string.
std::string perform(CURL* curl, long* status) {
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode code = curl_easy_perform(curl);
  if (status) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(curl);
  return code == CURLE_OK ? body : std::string();
}
}  // namespace

PanelStandin::PanelStandin() {
  auto out = dir_.path() / "stdout.log";
  auto child = platform::ChildProcess::spawn(
      {"/usr/bin/env",
       {"node",
        (std::filesystem::path(NORVEL_SOURCE_DIR) / "testing/stand-ins/panel/index.js").string(),
        "--port", "0"},
       out,
       dir_.path() / "stderr.log",
       true});
  if (!child) throw std::runtime_error("panel stand-in did not start: " + child.error().debug());
  process_ = std::move(*child);
  // Polls 1000 times at 10 ms, so about 10 seconds. Waiting for the newline avoids taking a
  // half-written address.
  for (int i = 0; i < 1000; ++i) {
    auto text = read_text(out);
    if (auto end = text.find('\n'); end != std::string::npos) {
      base_url_ = text.substr(0, end);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("panel stand-in printed no address: " +
                           read_text(dir_.path() / "stderr.log"));
}

std::string PanelStandin::login(const std::string& email, const std::string& password) const {
  return http_post_json(base_url_ + "/api/v1/passport/auth/login",
                        R"({"email":")" + email + R"(","password":")" + password + R"("})");
}

std::string http_post_json(const std::string& url, const std::string& json_body, long* status) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps the pointer without copying, so json_body must stay alive until perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body.c_str());
  auto body = perform(curl, status);
  curl_slist_free_all(headers);
  return body;
}

std::string http_get(const std::string& url, const std::string& user_agent, long* status) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  return perform(curl, status);
}

}  // namespace norvel::testing
