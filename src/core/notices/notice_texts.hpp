#pragma once

#include <optional>
#include <string>

#include "platform/desktop_notifications.hpp"

namespace norvel {

// The notices' words, in the page's voice.
platform::Notice connected_notice(const std::optional<std::string>& node);
platform::Notice plan_expiring_notice(int days_left);
platform::Notice update_found_notice(const std::string& version_name);

}  // namespace norvel
