/*
 * Converts the update record between JSON and UpdateInfo, and derives the numeric version code and
 * the user agent from version names. Reading is strict: Fields checks the type of each value, and
 * NORVEL_READ leaves the enclosing function at the first error, so a half-filled record never gets
 * out. Writing uses ordered JSON, which keeps the keys in the order they are assigned.
 * sources_in_order is applied separately; parsing keeps the list as it was sent.
 */
#include "core/updater/updater_info.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace norvel {

namespace {

using Json = nlohmann::json;

// The whole part must be digits: "12a", "-1", an empty part and a number too large for 64 bits all
// give 0, not an error.
std::uint64_t number_or_zero(std::string_view part) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// A typed reader for one object, failing with the key it could not read.
class Fields {
 public:
  // Keeps a reference, so the JSON object must outlive this reader. Callers check is_object()
  // first, so that a wrong type is not reported as a missing field.
  explicit Fields(const Json& object) : object_(object) {}

  Expected<std::string, std::string> text(const char* key) const {
    auto found = find(key);
    if (!found) return unexpected(missing(key));
    if (!found->is_string()) return unexpected(wrong(key, "a string"));
    return found->get<std::string>();
  }
  Expected<std::optional<std::string>, std::string> optional_text(const char* key) const {
    auto found = find(key);
    // An absent key and an explicit null both mean no value; any other non-string is an error.
    if (!found || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return unexpected(wrong(key, "a string or null"));
    return std::optional<std::string>(found->get<std::string>());
  }
  Expected<std::uint64_t, std::string> number(const char* key,
                                              std::uint64_t max = UINT64_MAX) const {
    auto found = find(key);
    if (!found) return unexpected(missing(key));
    // Parsed non-negative integers are stored as unsigned, but JSON built in code from a signed
    // int is not, hence the second test. It lets 5 through and refuses -5. A fraction, even 3.0,
    // is refused as well.
    if (!found->is_number_unsigned() && !(found->is_number_integer() && *found >= 0)) {
      return unexpected(wrong(key, "an unsigned integer"));
    }
    auto value = found->get<std::uint64_t>();
    if (value > max) return unexpected(wrong(key, "a smaller number"));
    return value;
  }
  Expected<bool, std::string> flag(const char* key) const {
    auto found = find(key);
    if (!found) return unexpected(missing(key));
    if (!found->is_boolean()) return unexpected(wrong(key, "a boolean"));
    return found->get<bool>();
  }
  // The pointer leads into the object being read and is valid only as long as that object is.
  Expected<const Json*, std::string> array(const char* key) const {
    auto found = find(key);
    if (!found) return unexpected(missing(key));
    if (!found->is_array()) return unexpected(wrong(key, "an array"));
    return found;
  }

 private:
  const Json* find(const char* key) const {
    auto at = object_.find(key);
    return at == object_.end() ? nullptr : &*at;
  }
  static std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }
  static std::string wrong(const char* key, const char* expected) {
    return std::string("field `") + key + "`: expected " + expected;
  }

  const Json& object_;
};

// Returns from the function that uses it, so that function must return an Expected with a string
// error. The do/while makes it a single statement, and the block keeps read_ from clashing between
// uses.
#define NORVEL_READ(target, expr)                 \
  do {                                            \
    auto read_ = (expr);                          \
    if (!read_) return unexpected(read_.error()); \
    target = std::move(*read_);                   \
  } while (false)

Expected<UpdateSource, std::string> source_from_json(const Json& value) {
  if (!value.is_object()) return unexpected(std::string("source: expected an object"));
  Fields fields(value);
  UpdateSource source;
  NORVEL_READ(source.name, fields.text("name"));
  NORVEL_READ(source.url, fields.text("url"));
  std::uint64_t priority = 0;
  // The upper bound makes the cast below lossless: 4294967296 is refused here instead of wrapping
  // to 0.
  NORVEL_READ(priority, fields.number("priority", std::numeric_limits<std::uint32_t>::max()));
  source.priority = static_cast<std::uint32_t>(priority);
  NORVEL_READ(source.region, fields.optional_text("region"));
  return source;
}

}  // namespace

std::uint64_t version_code(std::string_view version_name) {
  std::uint64_t parts[3] = {0, 0, 0};
  for (std::size_t index = 0; index < 3 && !version_name.empty(); ++index) {
    auto dot = version_name.find('.');
    parts[index] = number_or_zero(version_name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version_name.remove_prefix(dot + 1);
  }
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

std::string updater_user_agent() {
  return "NorvelVPN-Desktop/" + std::string(kVersionName) + " (" + std::string(kPlatformLabel) +
         ")";
}

// Keys not read here are ignored, which lets ask_base pass the whole data object with its
// updateAvailable flag still in it.
Expected<UpdateInfo, std::string> update_info_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return unexpected(std::string("expected an object"));
  Fields fields(value);
  UpdateInfo info;
  NORVEL_READ(info.latest_version_name, fields.text("latestVersionName"));
  NORVEL_READ(info.latest_version_code, fields.number("latestVersionCode"));
  NORVEL_READ(info.force_update, fields.flag("forceUpdate"));
  NORVEL_READ(info.min_supported_version_code, fields.number("minSupportedVersionCode"));
  NORVEL_READ(info.title, fields.text("title"));
  const Json* changelog = nullptr;
  NORVEL_READ(changelog, fields.array("changelog"));
  for (const auto& line : *changelog) {
    // One element that is not a string rejects the whole record, not just that line.
    if (!line.is_string()) return unexpected(std::string("field `changelog`: expected strings"));
    info.changelog.push_back(line.get<std::string>());
  }
  NORVEL_READ(info.file_name, fields.text("fileName"));
  NORVEL_READ(info.file_size, fields.number("fileSize"));
  NORVEL_READ(info.sha256, fields.text("sha256"));
  NORVEL_READ(info.download_site_url, fields.text("downloadSiteUrl"));
  NORVEL_READ(info.install_guide_url, fields.optional_text("installGuideUrl"));
  const Json* sources = nullptr;
  NORVEL_READ(sources, fields.array("sources"));
  for (const auto& entry : *sources) {
    auto source = source_from_json(entry);
    // The inner reason is kept behind the outer key, as in "field `sources`: missing field `url`".
    if (!source) return unexpected("field `sources`: " + source.error());
    info.sources.push_back(std::move(*source));
  }
  return info;
}

#undef NORVEL_READ

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  out["latestVersionName"] = info.latest_version_name;
  out["latestVersionCode"] = info.latest_version_code;
  out["forceUpdate"] = info.force_update;
  out["minSupportedVersionCode"] = info.min_supported_version_code;
  out["title"] = info.title;
  out["changelog"] = info.changelog;
  out["fileName"] = info.file_name;
  out["fileSize"] = info.file_size;
  out["sha256"] = info.sha256;
  out["downloadSiteUrl"] = info.download_site_url;
  // A missing value is written as null and the key stays; optional_text reads null back as no
  // value.
  out["installGuideUrl"] =
      info.install_guide_url ? nlohmann::ordered_json(*info.install_guide_url) : nullptr;
  auto sources = nlohmann::ordered_json::array();
  for (const auto& source : info.sources) {
    nlohmann::ordered_json entry;
    entry["name"] = source.name;
    entry["url"] = source.url;
    entry["priority"] = source.priority;
    entry["region"] = source.region ? nlohmann::ordered_json(*source.region) : nullptr;
    sources.push_back(std::move(entry));
  }
  out["sources"] = std::move(sources);
  return out;
}

std::vector<UpdateSource> sources_in_order(const std::vector<UpdateSource>& sources) {
  auto ordered = sources;
  // Sorts a copy, so the caller's list keeps its order. Priorities 2, 1, 1 for sources A, B, C
  // give B, C, A; a plain sort could swap B and C.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.priority < b.priority; });
  return ordered;
}

}  // namespace norvel
