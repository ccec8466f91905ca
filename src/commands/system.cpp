/*
 * Opens links outside the application, copies text to the clipboard and reports whether the helper
 * is installed. A link is first sorted by the pure text checks at the top, and only an http(s)
 * address with a host or a mail link reaches the opener. Slow work runs as a blocking step or a
 * window call that the coroutine awaits, and the helper check also records its answer in the
 * shared state.
 */
#include "commands/system.hpp"

#include <algorithm>

#include "boot_log/log.hpp"

namespace norvel::commands::system {

namespace {

const Logger kLog{"commands::system"};

// A fixed set instead of std::isspace, whose answer depends on the locale and which is undefined
// for negative char values.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Folds only A to Z, so "HTTPS" equals "https" while bytes above 0x7f must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// White space in the Unicode sense for the characters URLs may carry: ASCII
// white space plus the UTF-8 forms of U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool has_white_space(std::string_view text) {
  // Moving one byte at a time is enough: UTF-8 continuation bytes lie in 0x80 to 0xBF and can't be
  // mistaken for the lead bytes tested below.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (is_ascii_space(text[i])) return true;
      continue;
    }
    // Past the end this yields 0, which matches none of the expected bytes, so a sequence cut
    // short is neither read beyond the text nor reported.
    auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (byte == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return true;
    if (byte == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return true;
    // For example U+2003 is E2 80 83, and 0x83 falls in the range 0x80 to 0x8A.
    if (byte == 0xE2 && next(1) == 0x80 &&
        ((next(2) >= 0x80 && next(2) <= 0x8A) || next(2) == 0xA8 || next(2) == 0xA9 ||
         next(2) == 0xAF)) {
      return true;
    }
    if (byte == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return true;
    if (byte == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return true;
  }
  return false;
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> web_url_host(std::string_view url) {
  auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  auto scheme = url.substr(0, separator);
  if (!iequals_ascii(scheme, "http") && !iequals_ascii(scheme, "https")) return std::nullopt;
  auto rest = url.substr(separator + 3);
  // Without a '/', '?' or '#' the search returns npos, and substr then takes the whole rest.
  auto host = trim(rest.substr(0, rest.find_first_of("/?#")));
  if (host.empty() || has_white_space(host)) return std::nullopt;
  return std::string(host);
}

bool is_mail_link(std::string_view url) {
  constexpr std::string_view kScheme = "mailto:";
  // The length test refuses a bare "mailto:" with nothing after it.
  if (url.size() <= kScheme.size() || !iequals_ascii(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  auto address = url.substr(kScheme.size());
  return address.find('@') != std::string_view::npos && !has_white_space(address) &&
         std::none_of(address.begin(), address.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

boost::asio::awaitable<Result<Json>> open_url(CommandEnv env, Args args) {
  const std::string url = args.text("url");
  auto host = web_url_host(url);
  // Past the next check exactly one of host and mail holds, so the log line may dereference host
  // whenever mail is false.
  const bool mail = !host && is_mail_link(url);
  if (!host && !mail) {
    co_return fail(AppError::permission("system_open_url: only http(s) URLs are allowed"));
  }
  auto launch = run_blocking(
      env.services(), "shell.open",
      [opener = env.services().url_opener, url]() -> Status {
        if (auto opened = opener->open(url); !opened) {
          return fail(AppError::internal("shell.open: " + opened.error()));
        }
        return {};
      },
      limits::kBlockingPlatformStep);
  if (auto opened = co_await std::move(launch); !opened) co_return fail(opened.error());
  // A mail link's address is the user's business: only its kind is logged.
  kLog.info("opened external url", {{"host", mail ? std::string("mailto") : *host}});
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> copy_text(CommandEnv env, Args args) {
  auto copy =
      window_call(env.services(), "copy text",
                  [text = args.text("text")](WindowHost& host) { return host.copy_text(text); });
  if (auto copied = co_await std::move(copy); !copied) co_return fail(copied.error());
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> check_helper(CommandEnv env, Args) {
  auto look = run_blocking(
      env.services(), "check helper",
      [marker = env.services().helper_marker]() -> Result<bool> {
        // The error_code overload reports a failed lookup through ec instead of throwing out of
        // the task.
        std::error_code ec;
        return std::filesystem::exists(marker, ec) && !ec;
      },
      limits::kBlockingPlatformStep);
  auto present = co_await std::move(look);
  // A path that cannot be inspected counts as absent.
  const bool installed = present && *present;
  // The state keeps the inverse of the reply: "not_installed" sets the missing flag, also when the
  // look itself failed or timed out.
  env.services().state.set_helper_missing(!installed);
  co_return Json(installed ? "installed" : "not_installed");
}

boost::asio::awaitable<Result<Json>> install_helper(CommandEnv, Args) {
  co_return fail(AppError::internal(std::string(kHelperInstallError)));
}

}  // namespace norvel::commands::system
