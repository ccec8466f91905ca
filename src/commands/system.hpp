#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/context.hpp"

// Opening web addresses in the user's browser and the privileged helper's
// status. The update commands come with the updater.
namespace norvel::commands::system {

inline constexpr std::string_view kHelperInstallError =
    "macOS Helper installation requires SMJobBless + Developer ID signing (Stage H)";

boost::asio::awaitable<Result<Json>> open_url(CommandEnv env, Args args);
// Puts the page's text on the system clipboard; the text is never logged.
boost::asio::awaitable<Result<Json>> copy_text(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> check_helper(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> install_helper(CommandEnv env, Args args);

// The host of an http(s) address, or nothing when the address is of another
// scheme or names no host.
std::optional<std::string> web_url_host(std::string_view url);
// A "mailto:" link with an address and nothing that could break the argument:
// notices carry them, and the system's mail program opens them.
bool is_mail_link(std::string_view url);

}  // namespace norvel::commands::system
