#include "core/profile/runtime_profile.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <optional>
#include <utility>

#include "boot_log/log.hpp"
#include "core/profile/engine_node_types.hpp"
#include "core/profile/selector_group.hpp"
#include "core/profile/yaml/emit.hpp"
#include "core/profile/yaml/parse.hpp"

namespace norvel::core {
namespace {

using yaml::Document;
using yaml::Node;

// Policies the engine defines itself: a group or rule may always name them,
// and a node or group of the same name is a duplicate the engine refuses.
constexpr std::array<std::string_view, 5> kBuiltinPolicies = {"DIRECT", "REJECT", "REJECT-DROP",
                                                              "PASS", "COMPATIBLE"};
// Keys of the service's document that decide where the engine listens, who
// may use it, or what it changes on the machine: the program's alone.
constexpr std::array<std::string_view, 10> kOwnedKeys = {
    "authentication",           "listeners",   "external-controller-unix",
    "external-controller-pipe", "external-controller-tls", "external-ui",
    "external-ui-name",         "external-ui-url", "tun",
    "iptables"};
// Rule kinds whose value may hold commas; their target is the last field.
constexpr std::array<std::string_view, 7> kLastFieldTarget = {
    "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
// geox-url keys and the file each one names on a mirror.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGeoFiles = {{
    {"geoip", "GeoIP.dat"}, {"geosite", "GeoSite.dat"}, {"mmdb", "geoip.metadb"},
    {"asn", "ASN.mmdb"}}};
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

// 1..65535 written as plain decimal digits: the engine reads port text
// untrimmed and with base prefixes ("0443" is octal there), so any other
// spelling means something else to it, or nothing.
std::optional<std::uint16_t> decimal_port(std::string_view text) noexcept {
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A YAML integer in range, or a text that is exactly a decimal number. A
// plain integer with a leading zero reads as decimal here but as octal to
// the engine, so it is neither.
std::optional<std::uint16_t> node_port(const Node& port) noexcept {
  if (auto number = port.as_int()) {
    auto text = port.text();
    bool leading_zero = text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9';
    if (*number < 1 || *number > 65535 || leading_zero) return std::nullopt;
    return static_cast<std::uint16_t>(*number);
  }
  auto text = port.string_value();
  return text ? decimal_port(*text) : std::nullopt;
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

// `port` as above; `ports` (a range text) only without `port`.
bool port_valid(const NodeFields& fields) noexcept {
  if (const Node* port = fields.port) return node_port(*port).has_value();
  auto ports = text_of(fields.ports);
  return ports && !trim(*ports).empty();
}

// Why a node entry cannot stay, or nothing when it can. Whether its name is
// free is the caller's to check.
std::string_view rejection(const Node& entry, const NodeFields& fields) noexcept {
  if (!entry.is_mapping()) return ":not_mapping";
  if (!text_of(fields.name)) return ":missing_name";
  auto type = text_of(fields.type);
  if (!type) return ":missing_type";
  if (!engine_knows_node_type(*type)) return ":unknown_type";
  if (node_type_has_no_endpoint(*type)) return {};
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

bool owned_key(const Node& key) noexcept {
  return key.is_scalar() &&
         std::find(kOwnedKeys.begin(), kOwnedKeys.end(), key.text()) != kOwnedKeys.end();
}

Node geo_urls(Document& doc, std::string_view mirror) {
  Node urls = doc.mapping();
  for (auto [key, file] : kGeoFiles) {
    urls.append(doc.scalar(key), doc.string(std::string(mirror) + "/" + std::string(file)));
  }
  return urls;
}

void set_client_keys(Document& doc, const ProfileParams& params) {
  Node& root = doc.root();
  root.erase_entries_if([](const Node& key, const Node&) { return owned_key(key); });
  if (Node* dns = root.find("dns"); dns && dns->is_mapping()) {
    dns->erase_entries_if([](const Node& key, const Node&) {
      return key.is_scalar() && key.text() == "listen";
    });
  }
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
  if (!params.geo_mirror.empty()) {
    root.set(doc.scalar("geox-url"), geo_urls(doc, params.geo_mirror));
  }
}

// The names group members may point at: built once, then probed for every
// member of every group (tens of thousands), so open addressing over views
// with no allocation per name.
class NameSet {
 public:
  explicit NameSet(std::size_t expected) : slots_(std::bit_ceil(2 * expected + 8)) {}

  // Whether the name was new. `expected` bounds how many names go in.
  bool insert(std::string_view name) {
    if (name.empty()) return !std::exchange(has_empty_, true);
    std::size_t at = slot_of(name);
    if (!slots_[at].empty()) return false;
    slots_[at] = name;
    return true;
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

// Drops node entries the engine would refuse, and a later node that takes a
// name already used; returns the name scalars of the kept ones, in order.
// A port the engine could misread is written as a plain integer.
std::vector<Node> sanitize_proxies(Document& doc, SanitizeStats& stats) {
  std::vector<Node> kept_names;
  Node* proxies = doc.root().find("proxies");
  if (!proxies || !proxies->is_sequence()) return kept_names;
  for (Node& entry : proxies->items()) stats.proxy_nulls_removed += remove_nulls(entry);

  // The selector group's name is the program's own.
  NameSet taken(proxies->size() + kBuiltinPolicies.size() + 1);
  for (std::string_view policy : kBuiltinPolicies) taken.insert(policy);
  taken.insert(kSelectorGroup);
  std::size_t index = 0;
  proxies->erase_items_if([&](const Node& entry) {
    std::size_t position = index++;
    NodeFields fields = node_fields(entry);
    std::string_view reason = rejection(entry, fields);
    if (reason.empty() && !taken.insert(fields.name->text())) {
      reason = ":duplicate_name";
      ++stats.duplicate_names;
    }
    if (reason.empty()) {
      kept_names.push_back(*fields.name);
      return false;
    }
    if (reason == ":unknown_type") ++stats.unknown_types;
    if (stats.dropped.size() < kDroppedShown) {
      stats.dropped.push_back(entry_label(entry, fields, position) + std::string(reason));
    }
    ++stats.dropped_count;
    return true;
  });
  for (Node& entry : proxies->items()) {
    Node* port = entry.find("port");
    if (!port) continue;
    auto number = node_port(*port);
    bool plain = port->style() == yaml::ScalarStyle::Plain && port->tag().empty() &&
                 decimal_port(port->text()).has_value();
    if (number && !plain) *port = doc.scalar(std::to_string(*number));
  }
  stats.proxies_total = index;
  stats.proxies_kept = kept_names.size();
  return kept_names;
}

// Whether a group still has members, or takes them from providers or from
// every node.
bool group_has_members(const Node& group) noexcept {
  const Node* members = group.find("proxies");
  if (members && members->is_sequence() && !members->empty()) return true;
  const Node* use = group.find("use");
  if (use && use->is_sequence() && !use->empty()) return true;
  for (std::string_view key : {"include-all", "include-all-proxies", "include-all-providers"}) {
    const Node* flag = group.find(key);
    if (flag && flag->as_bool() == true) return true;
  }
  return false;
}

// Drops groups the engine would refuse (no name, a type it does not know, a
// name already taken by a node, a built-in or an earlier group) and makes an
// existing selector group a `select` one, which node choice needs.
void sanitize_groups(Document& doc, const std::vector<Node>& kept_names, SanitizeStats& stats) {
  Node* groups = doc.root().find("proxy-groups");
  if (!groups || !groups->is_sequence()) return;
  for (Node& group : groups->items()) stats.group_nulls_removed += remove_nulls(group);
  NameSet taken(kept_names.size() + groups->size() + kBuiltinPolicies.size());
  for (const Node& name : kept_names) taken.insert(name.text());
  for (std::string_view policy : kBuiltinPolicies) taken.insert(policy);
  stats.groups_removed += groups->erase_items_if([&](const Node& group) {
    if (!group.is_mapping()) return true;
    auto name = text_field(group, "name");
    if (!name) return true;
    auto type = text_field(group, "type");
    if (*name != kSelectorGroup && (!type || !engine_knows_group_type(*type))) return true;
    return !taken.insert(*name);
  });
  for (Node& group : groups->items()) {
    if (text_field(group, "name") == kSelectorGroup && text_field(group, "type") != "select") {
      group.set(doc.scalar("type"), doc.scalar("select"));
    }
  }
}

// Every name a group member may point at.
NameSet member_names(const Node& root, const std::vector<Node>& kept_names) {
  const Node* groups = root.find("proxy-groups");
  NameSet names(kept_names.size() + (groups ? groups->size() : 0) + kBuiltinPolicies.size() + 1);
  for (const Node& name : kept_names) names.insert(name.text());
  if (groups && groups->is_sequence()) {
    for (const Node& group : groups->items()) {
      if (auto name = text_field(group, "name")) names.insert(*name);
    }
  }
  for (std::string_view policy : kBuiltinPolicies) names.insert(policy);
  return names;
}

// Members that name nothing go; a group left with no members goes too, and
// so on until every member names something that stays.
void prune_group_members(Document& doc, const std::vector<Node>& kept_names,
                         SanitizeStats& stats) {
  Node* groups = doc.root().find("proxy-groups");
  if (!groups || !groups->is_sequence()) return;
  for (;;) {
    NameSet names = member_names(doc.root(), kept_names);
    for (Node& group : groups->items()) {
      Node* members = group.find("proxies");
      if (!members || !members->is_sequence()) continue;
      stats.group_members_removed += members->erase_items_if([&](const Node& member) {
        auto name = member.string_value();
        return !name || !names.contains(*name);
      });
    }
    std::size_t emptied =
        groups->erase_items_if([](const Node& group) { return !group_has_members(group); });
    stats.groups_removed += emptied;
    if (emptied == 0) return;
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

std::optional<std::string_view> first_group_name(const Node& root) {
  const Node* groups = root.find("proxy-groups");
  if (!groups || !groups->is_sequence()) return std::nullopt;
  for (const Node& group : groups->items()) {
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
// Says whether there is one afterwards.
bool ensure_selector_group(Document& doc, Node& groups, const std::vector<Node>& kept_names) {
  for (Node& group : groups.items()) {
    if (text_field(group, "name") != kSelectorGroup) continue;
    if (!kept_names.empty()) group.set(doc.scalar("proxies"), name_list(doc, kept_names));
    return true;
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
  if (!members) return false;

  Node selector = doc.mapping();
  selector.append(doc.scalar("name"), doc.scalar(kSelectorGroup));
  selector.append(doc.scalar("type"), doc.scalar("select"));
  selector.append(doc.scalar("proxies"), std::move(*members));
  groups.insert(0, std::move(selector));
  return true;
}

// Where a rule's target stands, as the engine splits it: fields at commas,
// the target third ("TYPE,VALUE,TARGET[,PARAMS]"), second for MATCH, and
// last for the kinds whose value may hold commas. The span keeps the
// field's spacing; nothing when the rule names no proxy target.
std::optional<std::pair<std::size_t, std::size_t>> rule_target_span(std::string_view rule) {
  std::vector<std::size_t> commas;
  for (std::size_t at = rule.find(','); at != std::string_view::npos; at = rule.find(',', at + 1)) {
    commas.push_back(at);
  }
  if (commas.empty()) return std::nullopt;
  auto field = [&](std::size_t i) {
    std::size_t begin = i == 0 ? 0 : commas[i - 1] + 1;
    std::size_t end = i < commas.size() ? commas[i] : rule.size();
    return std::pair{begin, end};
  };
  std::string type(trim(rule.substr(0, commas[0])));
  for (char& c : type) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (type == "SUB-RULE") return std::nullopt;
  if (type == "MATCH") return field(1);
  if (std::find(kLastFieldTarget.begin(), kLastFieldTarget.end(), type) != kLastFieldTarget.end()) {
    return field(commas.size());
  }
  if (commas.size() < 2) return std::nullopt;
  return field(2);
}

// Rules aimed at the service's first group go through the selector, and so
// does a rule whose target no longer exists (the engine refuses those).
void retarget_rule_list(Document& doc, Node& rules, std::optional<std::string_view> first_group,
                        const NameSet& targets, SanitizeStats& stats) {
  std::string rewritten;
  for (Node& rule : rules.items()) {
    auto text = rule.string_value();
    if (!text) continue;
    auto span = rule_target_span(*text);
    if (!span) continue;
    std::string_view target = trim(text->substr(span->first, span->second - span->first));
    bool gone = !targets.contains(target);
    if (!gone && target != first_group) continue;
    if (target == kSelectorGroup) continue;
    if (gone) ++stats.rules_redirected;
    rewritten.assign(text->substr(0, span->first));
    rewritten += kSelectorGroup;
    rewritten += text->substr(span->second);
    rule = doc.scalar(rewritten, rule.style(), rule.tag());
  }
}

// The rule lists, and the named lists under `sub-rules`, whose targets the
// engine checks the same way.
void retarget_rules(Document& doc, std::optional<std::string_view> first_group,
                    const std::vector<Node>& kept_names, SanitizeStats& stats) {
  NameSet targets = member_names(doc.root(), kept_names);
  targets.insert("GLOBAL");
  if (Node* rules = doc.root().find("rules"); rules && rules->is_sequence()) {
    retarget_rule_list(doc, *rules, first_group, targets, stats);
  }
  Node* sub_rules = doc.root().find("sub-rules");
  if (!sub_rules || !sub_rules->is_mapping()) return;
  for (std::size_t i = 0; i < sub_rules->size(); ++i) {
    Node& list = sub_rules->value_at(i);
    if (list.is_sequence()) retarget_rule_list(doc, list, first_group, targets, stats);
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
  std::optional<std::string_view> first_group = first_group_name(doc.root());
  std::vector<Node> kept_names = sanitize_proxies(doc, stats);
  sanitize_groups(doc, kept_names, stats);
  prune_group_members(doc, kept_names, stats);

  Node& groups = group_list(doc);
  if (ensure_selector_group(doc, groups, kept_names)) {
    retarget_rules(doc, first_group, kept_names, stats);
  }

  // The profile is the document plus a few client keys.
  auto text = yaml::emit(doc.root(), subscription.size() + subscription.size() / 8 + 4096);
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
         " group_members_removed=" + std::to_string(stats.group_members_removed) +
         " groups_removed=" + std::to_string(stats.groups_removed) +
         " rules_redirected=" + std::to_string(stats.rules_redirected) +
         " unknown_types=" + std::to_string(stats.unknown_types) +
         " duplicate_names=" + std::to_string(stats.duplicate_names);
}

}  // namespace norvel::core
