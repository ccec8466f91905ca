#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/expected.hpp"

namespace norvel {

// This build as the update service sees it.
inline constexpr std::string_view kVersionName = NORVEL_VERSION;
#ifdef __APPLE__
inline constexpr std::string_view kPlatformWord = "macos";
inline constexpr std::string_view kPlatformLabel = "macOS";
#else
inline constexpr std::string_view kPlatformWord = "linux";
inline constexpr std::string_view kPlatformLabel = "Linux";
#endif

// "1.2.3" → 10203: parts that are not decimal numbers, and missing parts,
// count as 0.
std::uint64_t version_code(std::string_view version_name);
// "NorvelVPN-Desktop/1.0.0 (Linux)": every updater request carries it.
std::string updater_user_agent();

// One download mirror of an update.
struct UpdateSource {
  std::string name;
  std::string url;
  std::uint32_t priority = 0;  // smaller is tried first
  std::optional<std::string> region;
};

// The service's record of the newest build.
struct UpdateInfo {
  std::string latest_version_name;
  std::uint64_t latest_version_code = 0;
  bool force_update = false;
  std::uint64_t min_supported_version_code = 0;
  std::string title;
  std::vector<std::string> changelog;
  std::string file_name;
  std::uint64_t file_size = 0;  // 0: the size is not checked
  std::string sha256;           // lower-case hexadecimal
  std::string download_site_url;
  std::optional<std::string> install_guide_url;
  std::vector<UpdateSource> sources;
};

// Reads the record the service and the page send (camelCase keys). Every key
// is required except installGuideUrl and region; the reason names the key.
Expected<UpdateInfo, std::string> update_info_from_json(const nlohmann::json& value);
// The twelve keys in their fixed order.
nlohmann::ordered_json update_info_json(const UpdateInfo& info);

// The sources in the order they are tried: by priority, equal priorities in
// their list order.
std::vector<UpdateSource> sources_in_order(const std::vector<UpdateSource>& sources);

}  // namespace norvel
