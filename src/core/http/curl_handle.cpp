/*
 * Wraps libcurl's easy and URL handles in owning pointers and offers URL helpers on top of them.
 * Parsing yields a CurlUrl from which the other functions read parts or text, copying each string
 * that libcurl allocates and freeing the original. The redaction half works on plain text without
 * libcurl: redact_url masks a single URL, while QueryRedactor gathers values from several URLs
 * first and then masks them wherever they occur.
 */
#include "core/http/curl_handle.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace norvel {

namespace {
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
}  // namespace

CurlEasy make_curl_easy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlEasy(curl_easy_init());
}

std::optional<CurlUrl> parse_url(std::string_view text) {
  make_curl_easy();  // global set-up
  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  // libcurl wants a null-terminated string, which a string_view does not promise.
  std::string owned(text);
  // The flag accepts schemes this libcurl does not support, so a parsed URL is not necessarily one
  // it can fetch.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> url_part(const CurlUrl& url, CURLUPart part) {
  char* raw = nullptr;
  // A part the URL does not have is reported as an error code and comes back as nothing, like a
  // real failure.
  if (curl_url_get(url.get(), part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(owned.get());
}

std::optional<std::string> url_text(const CurlUrl& url) {
  return url_part(url, CURLUPART_URL);
}

std::optional<std::string> canonical_url_text(const CurlUrl& url) {
  // Works on a duplicate, so the caller's URL keeps its own spelling.
  CurlUrl copy(curl_url_dup(url.get()));
  if (!copy) return std::nullopt;
  if (auto host = url_part(copy, CURLUPART_HOST)) {
    std::transform(host->begin(), host->end(), host->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (curl_url_set(copy.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK)
      return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(copy.get(), CURLUPART_URL, &raw, CURLU_NO_DEFAULT_PORT) != CURLUE_OK ||
      raw == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(owned.get());
}

// Parameter names stay readable. With M for the mask, ?a=1&b&c=#top becomes ?a=M&M&c=M: a bare
// parameter is masked whole, since it may itself be the secret, and an empty value is masked too.
std::string redact_url(std::string_view url) {
  auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  auto fragment = url.find('#', query);
  std::string_view params =
      url.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos
                                                               : fragment - query - 1);
  std::string out(url.substr(0, query + 1));
  bool first = true;
  while (true) {
    auto amp = params.find('&');
    auto param = params.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = param.find('=');
    if (eq == std::string_view::npos) {
      // An empty parameter, as between two ampersands, stays empty.
      out += param.empty() ? "" : "<redacted>";
    } else {
      out += param.substr(0, eq + 1);
      out += "<redacted>";
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return out;  // the fragment is dropped with the query: it may carry secrets too
}

QueryRedactor::QueryRedactor(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto query = url.find('?');
    if (query == std::string::npos) continue;
    std::string_view params(url);
    params.remove_prefix(query + 1);
    params = params.substr(0, params.find('#'));
    while (!params.empty()) {
      auto param = params.substr(0, params.find('&'));
      auto eq = param.find('=');
      auto value = eq == std::string_view::npos ? param : param.substr(eq + 1);
      // Shorter values would match by chance: a value of 1 would mask that digit all over a text.
      if (value.size() >= 4) secrets_.emplace_back(value);
      // The extra 1 skips the ampersand. The last parameter has none, so min keeps the step within
      // the view: a=1&b=2 loses 4 characters, then the remaining 3.
      params.remove_prefix(std::min(params.size(), param.size() + 1));
    }
  }
  // Longest first, so a secret that contains another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string QueryRedactor::operator()(std::string text) const {
  for (const auto& secret : secrets_) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "<redacted>");
      // Steps over the 10 characters of the mask. Otherwise a secret that occurs inside the mask,
      // such as the word redacted, would be found again forever.
      at += 10;
    }
  }
  return text;
}

}  // namespace norvel
