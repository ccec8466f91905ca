#include "core/profile/runtime_profile.hpp"

#include <array>
#include <bit>
#include <functional>
#include <optional>

#include "boot_log/log.hpp"
#include "core/profile/selector_group.hpp"
#include "core/profile/yaml/emit.hpp"
#include "core/profile/yaml/parse.hpp"

namespace norvel::core {
namespace {

using yaml::Document;
using yaml::Node;

// Policies a group may always name.
constexpr std::array<std::string_view, 4> kBuiltinPolicies = {"DIRECT", "REJECT", "REJECT-DROP",
                                                              "PASS"};
constexpr std::size_t kDroppedShown = 8;

// Unicode White_Space: the engine trims rule parts and numbers with this set.
bool is_space(char32_t c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The character starting at `at`; texts come from the reader, so UTF-8.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) noexcept {
  auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + length > text.size()) length = 1;
  char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return code;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t length = 0;
  while (begin < end && is_space(code_point_at(text, begin, length))) begin += length;
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_space(code_point_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text of a value that reads as a string ("name: 123" has no name text).
std::optional<std::string_view> text_of(const Node* value) noexcept {
  return value ? value->string_value() : std::nullopt;
}

std::optional<std::string_view> text_field(const Node& mapping, std::string_view key) noexcept {
  return text_of(mapping.find(key));
}

// Null sequence items and null-valued mapping entries, at every depth.
std::size_t remove_nulls(Node& node) {
  std::size_t removed = 0;
  if (node.is_sequence()) {
    removed += node.erase_items_if([](const Node& item) { return item.is_null(); });
    for (Node& item : node.items()) removed += remove_nulls(item);
  } else if (node.is_mapping()) {
    removed +=
        node.erase_entries_if([](const Node&, const Node& value) { return value.is_null(); });
    for (std::size_t i = 0; i < node.size(); ++i) removed += remove_nulls(node.value_at(i));
  }
  return removed;
}

// 1..65535 as digits with one optional leading "+", leading zeros allowed.
bool port_text_valid(std::string_view text) noexcept {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value != 0;
}

// The keys a node entry is checked on, gathered in one pass over its entries
// (the first of each, as find() would).
struct NodeFields {
  const Node* name = nullptr;
  const Node* type = nullptr;
  const Node* server = nullptr;
  const Node* port = nullptr;
  const Node* ports = nullptr;
};

NodeFields node_fields(const Node& entry) noexcept {
  NodeFields fields;
  if (!entry.is_mapping()) return fields;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const Node& key = entry.key_at(i);
    if (!key.is_scalar()) continue;
    std::string_view k = key.text();
    const Node** slot = k == "name"     ? &fields.name
                        : k == "type"   ? &fields.type
                        : k == "server" ? &fields.server
                        : k == "port"   ? &fields.port
                        : k == "ports"  ? &fields.ports
                                        : nullptr;
    if (slot && !*slot) *slot = &entry.value_at(i);
  }
  return fields;
}

// `port` as a number or a number text; `ports` (a range text) only without `port`.
bool port_valid(const NodeFields& fields) noexcept {
  if (const Node* port = fields.port) {
    if (auto number = port->as_int()) return *number >= 1 && *number <= 65535;
    auto text = port->string_value();
    return text && port_text_valid(*text);
  }
  auto ports = text_of(fields.ports);
  return ports && !trim(*ports).empty();
}

// Why a node entry cannot stay, or nothing when it can.
std::string_view rejection(const Node& entry, const NodeFields& fields) noexcept {
  if (!entry.is_mapping()) return ":not_mapping";
  if (!text_of(fields.name)) return ":missing_name";
  if (!text_of(fields.type)) return ":missing_type";
  if (!text_of(fields.server)) return ":missing_server";
  if (!port_valid(fields)) return ":invalid_port";
  return {};
}

// "name/type" of an entry, "#index" where the entry is no mapping or has no name.
std::string entry_label(const Node& entry, const NodeFields& fields, std::size_t index) {
  std::string position = "#" + std::to_string(index);
  if (!entry.is_mapping()) return position;
  std::string label(text_of(fields.name).value_or(position));
  label += '/';
  label += text_of(fields.type).value_or("unknown");
  return label;
}

void set_client_keys(Document& doc, const ProfileParams& params) {
  Node& root = doc.root();
  auto external_controller = params.controller_host + ":" + std::to_string(params.controller_port);
  // The engine reads ports as plain integers and refuses a duplicate key,
  // so each key replaces the service's value where it stands.
  root.set(doc.scalar("mixed-port"), doc.scalar(std::to_string(params.mixed_port)));
  root.set(doc.scalar("external-controller"),
           doc.scalar(external_controller, yaml::ScalarStyle::DoubleQuoted));
  root.set(doc.scalar("secret"), doc.scalar(params.secret, yaml::ScalarStyle::DoubleQuoted));
  root.set(doc.scalar("log-level"), doc.string(params.log_level));
  root.set(doc.scalar("allow-lan"), doc.scalar("false"));
  root.set(doc.scalar("mode"), doc.scalar("rule"));
}

// Drops node entries that lack what a node needs; returns the name scalars
// of the kept ones, in order.
std::vector<Node> sanitize_proxies(Node& root, SanitizeStats& stats) {
  std::vector<Node> kept_names;
  Node* proxies = root.find("proxies");
  if (!proxies || !proxies->is_sequence()) return kept_names;
  for (Node& entry : proxies->items()) stats.proxy_nulls_removed += remove_nulls(entry);

  std::size_t index = 0;
  proxies->erase_items_if([&](const Node& entry) {
    std::size_t position = index++;
    NodeFields fields = node_fields(entry);
    std::string_view reason = rejection(entry, fields);
    if (reason.empty()) {
      kept_names.push_back(*fields.name);
      return false;
    }
    if (stats.dropped.size() < kDroppedShown) {
      stats.dropped.push_back(entry_label(entry, fields, position) + std::string(reason));
    }
    ++stats.dropped_count;
    return true;
  });
  stats.proxies_total = index;
  stats.proxies_kept = kept_names.size();
  return kept_names;
}

// The names group members may point at: built once, then probed for every
// member of every group (tens of thousands), so open addressing over views
// with no allocation per name.
class NameSet {
 public:
  explicit NameSet(std::size_t expected) : slots_(std::bit_ceil(2 * expected + 8)) {}

  void insert(std::string_view name) {
    if (name.empty()) {
      has_empty_ = true;
      return;
    }
    std::size_t at = slot_of(name);
    if (slots_[at].empty()) slots_[at] = name;
  }

  bool contains(std::string_view name) const {
    return name.empty() ? has_empty_ : !slots_[slot_of(name)].empty();
  }

 private:
  // The slot holding the name, or the free slot where it would go.
  std::size_t slot_of(std::string_view name) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t at = std::hash<std::string_view>{}(name)&mask;
    while (!slots_[at].empty() && slots_[at] != name) at = (at + 1) & mask;
    return at;
  }

  std::vector<std::string_view> slots_;  // an empty view marks a free slot
  bool has_empty_ = false;
};

// Every name a group member may point at.
NameSet member_names(const Node& root, const std::vector<Node>& kept_names) {
  const Node* groups = root.find("proxy-groups");
  NameSet names(kept_names.size() + (groups ? groups->size() : 0) + kBuiltinPolicies.size());
  for (const Node& name : kept_names) names.insert(name.text());
  if (groups && groups->is_sequence()) {
    for (const Node& group : groups->items()) {
      if (auto name = text_field(group, "name")) names.insert(*name);
    }
  }
  for (std::string_view policy : kBuiltinPolicies) names.insert(policy);
  return names;
}

void filter_group_members(Node& root, const NameSet& names, SanitizeStats& stats) {
  Node* groups = root.find("proxy-groups");
  if (!groups || !groups->is_sequence()) return;
  for (Node& group : groups->items()) stats.group_nulls_removed += remove_nulls(group);
  for (Node& group : groups->items()) {
    Node* members = group.find("proxies");
    if (!members || !members->is_sequence()) continue;
    stats.group_members_removed += members->erase_items_if([&](const Node& member) {
      auto name = member.string_value();
      return !name || !names.contains(*name);
    });
  }
}

Node& group_list(Document& doc) {
  Node& root = doc.root();
  Node* groups = root.find("proxy-groups");
  if (!groups || !groups->is_sequence()) {
    root.set(doc.scalar("proxy-groups"), doc.sequence());
    groups = root.find("proxy-groups");
  }
  return *groups;
}

std::optional<std::string_view> first_group_name(const Node& groups) {
  for (const Node& group : groups.items()) {
    if (auto name = text_field(group, "name")) return name;
  }
  return std::nullopt;
}

Node name_list(Document& doc, const std::vector<Node>& names) {
  Node list = doc.sequence();
  for (const Node& name : names) list.push_back(name);
  return list;
}

// The selector group gets every kept node; without kept nodes a new one
// borrows the first non-empty member list, and without that there is none.
void ensure_selector_group(Document& doc, Node& groups, const std::vector<Node>& kept_names) {
  for (Node& group : groups.items()) {
    if (text_field(group, "name") != kSelectorGroup) continue;
    if (!kept_names.empty()) group.set(doc.scalar("proxies"), name_list(doc, kept_names));
    return;
  }

  std::optional<Node> members;
  if (!kept_names.empty()) {
    members = name_list(doc, kept_names);
  } else {
    for (const Node& group : groups.items()) {
      const Node* listed = group.find("proxies");
      if (listed && listed->is_sequence() && !listed->empty()) {
        members = *listed;
        break;
      }
    }
  }
  if (!members) return;

  Node selector = doc.mapping();
  selector.append(doc.scalar("name"), doc.scalar(kSelectorGroup));
  selector.append(doc.scalar("type"), doc.scalar("select"));
  selector.append(doc.scalar("proxies"), std::move(*members));
  groups.insert(0, std::move(selector));
}

// "TYPE,VALUE,TARGET[,no-resolve]" with TARGET the given group becomes the
// same rule with TARGET "PROXY"; the other parts keep their spacing.
// Writes the rewritten rule into `out` and says whether there was one.
bool retarget_rule(std::string_view rule, std::string_view group, std::string& out) {
  std::size_t last_comma = rule.rfind(',');
  if (last_comma == std::string_view::npos) return false;
  std::size_t begin = last_comma + 1;
  std::size_t end = rule.size();
  if (last_comma > 0 && equals_ignoring_case(trim(rule.substr(begin)), "no-resolve")) {
    std::size_t previous = rule.rfind(',', last_comma - 1);
    if (previous != std::string_view::npos) {
      begin = previous + 1;
      end = last_comma;
    }
  }
  if (trim(rule.substr(begin, end - begin)) != group) return false;
  out.assign(rule.substr(0, begin));
  out += kSelectorGroup;
  out += rule.substr(end);
  return true;
}

void retarget_rules(Document& doc, std::string_view first_group) {
  Node* rules = doc.root().find("rules");
  if (!rules || !rules->is_sequence()) return;
  std::string rewritten;
  for (Node& rule : rules->items()) {
    auto text = rule.string_value();
    if (text && retarget_rule(*text, first_group, rewritten)) {
      rule = doc.scalar(rewritten, rule.style(), rule.tag());
    }
  }
}

// Fills `stats` as soon as sanitizing is done, so a caller has them even
// when writing the profile fails afterwards.
Result<std::string> build(std::string_view subscription, const ProfileParams& params,
                          SanitizeStats& stats) {
  auto parsed = yaml::parse(subscription, {.resolve_merge_keys = true});
  if (!parsed) return fail(AppError::internal("yaml parse: " + parsed.error().message));
  Document& doc = *parsed;
  if (!doc.root().is_mapping()) return fail(AppError::internal("yaml top is not mapping"));

  set_client_keys(doc, params);
  std::vector<Node> kept_names = sanitize_proxies(doc.root(), stats);
  filter_group_members(doc.root(), member_names(doc.root(), kept_names), stats);

  Node& groups = group_list(doc);
  std::optional<std::string_view> first_group = first_group_name(groups);
  ensure_selector_group(doc, groups, kept_names);
  if (first_group && *first_group != kSelectorGroup) retarget_rules(doc, *first_group);

  auto text = yaml::emit(doc.root());
  if (!text) return fail(AppError::internal("yaml serialize: " + text.error().message));
  Logger{"core::config"}.debug("runtime profile built", {{"bytes", text->size()},
                                                         {"proxies_kept", stats.proxies_kept},
                                                         {"dropped", stats.dropped_count}});
  return std::move(*text);
}

}  // namespace

Result<std::string> build_runtime_profile(std::string_view subscription,
                                          const ProfileParams& params) {
  SanitizeStats stats;
  auto text = build(subscription, params, stats);
  if (stats.removed_anything()) diag_line(sanitize_diagnostic(stats));
  return text;
}

Result<RuntimeProfile> build_runtime_profile_with_stats(std::string_view subscription,
                                                        const ProfileParams& params) {
  RuntimeProfile profile;
  auto text = build(subscription, params, profile.stats);
  if (!text) return fail(std::move(text).error());
  profile.text = std::move(*text);
  return profile;
}

std::string sanitize_diagnostic(const SanitizeStats& stats) {
  std::string dropped;
  for (std::size_t i = 0; i < stats.dropped.size(); ++i) {
    if (i > 0) dropped += '|';
    for (char c : stats.dropped[i]) dropped += c == '\t' ? ' ' : c;
  }
  if (stats.dropped_count > stats.dropped.size()) dropped += "|...";
  if (dropped.empty()) dropped = "-";
  return "config sanitize proxies_total=" + std::to_string(stats.proxies_total) +
         " proxies_kept=" + std::to_string(stats.proxies_kept) +
         " proxy_nulls_removed=" + std::to_string(stats.proxy_nulls_removed) +
         " dropped_count=" + std::to_string(stats.dropped_count) + " dropped=" + dropped +
         " group_nulls_removed=" + std::to_string(stats.group_nulls_removed) +
         " group_members_removed=" + std::to_string(stats.group_members_removed);
}

}  // namespace norvel::core
