#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A new easy handle; libcurl's global set-up runs once, before the first.
CurlEasy make_curl_easy();

// Parses an absolute URL; nothing when it is not one.
std::optional<CurlUrl> parse_url(std::string_view text);
// The URL's normalised text form.
std::optional<std::string> url_text(const CurlUrl& url);
std::optional<std::string> url_part(const CurlUrl& url, CURLUPart part);
// One spelling per server: the text form with the host in lower case and
// without a port that is the scheme's default, so https://Panel.example and
// https://panel.example:443 read the same.
std::optional<std::string> canonical_url_text(const CurlUrl& url);

// The URL with every query value replaced by "<redacted>": subscription and
// service URLs carry the account's secret token in their query.
std::string redact_url(std::string_view url);

// Masks, in any text, every query value (of four characters or more) that the
// given URLs carry: error texts from the HTTP library can quote a URL, and
// service URLs carry the account's token in their query.
class QueryRedactor {
 public:
  explicit QueryRedactor(const std::vector<std::string>& urls);
  std::string operator()(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace norvel
