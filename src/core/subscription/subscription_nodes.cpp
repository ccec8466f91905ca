/*
 * Turns the YAML text of a subscription into a list of nodes, and that list into the
 * name-to-endpoint table kept in AppState. Parsing is strict about the document's shape but
 * lenient about single entries: a top level or `proxies` value of the wrong kind is an error,
 * while an unusable entry is skipped. Both rebuild functions end in the same parser and replace
 * the whole table, so entries of the earlier document do not linger.
 */
#include "core/subscription/subscription_nodes.hpp"

#include <limits>

#include "core/profile/yaml/parse.hpp"
#include "persistence/atomic_file.hpp"

namespace norvel {

namespace {

// Takes the port as an integer or as a string of digits, so 443 and "443" give the same result;
// both forms then go through one range check.
std::optional<std::uint16_t> port_of(const yaml::Node* port) {
  if (port == nullptr || !port->is_scalar()) return std::nullopt;
  auto number = port->as_int();
  if (!number) {
    // The engine also takes a port written as a quoted number.
    auto text = port->as_string();
    // Five digits are enough for 65535 and cap the sum below at 99999, so it cannot overflow.
    if (!text || text->empty() || text->size() > 5) return std::nullopt;
    std::int64_t parsed = 0;
    for (char c : *text) {
      if (c < '0' || c > '9') return std::nullopt;
      parsed = parsed * 10 + (c - '0');
    }
    number = parsed;
  }
  // Must come before the cast: 65979 would otherwise wrap round to 443.
  if (*number <= 0 || *number > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

std::optional<std::string> text_of(const yaml::Node* node) {
  if (node == nullptr || !node->is_scalar()) return std::nullopt;
  auto text = node->as_string();
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

Result<std::vector<SubscriptionNode>> parse_subscription_nodes(std::string_view text) {
  auto parsed = yaml::parse(text, {.resolve_merge_keys = true});
  if (!parsed) return fail(AppError::internal("yaml parse: " + parsed.error().message));
  const auto& root = parsed->root();
  std::vector<SubscriptionNode> nodes;
  if (root.is_null()) return nodes;
  if (!root.is_mapping()) return fail(AppError::internal("yaml parse: top is not a mapping"));
  const auto* proxies = root.find("proxies");
  if (proxies == nullptr || proxies->is_null()) return nodes;
  if (!proxies->is_sequence()) {
    return fail(AppError::internal("yaml parse: proxies: expected a sequence"));
  }
  nodes.reserve(proxies->size());
  for (const auto& entry : proxies->items()) {
    if (!entry.is_mapping()) continue;
    auto name = text_of(entry.find("name"));
    if (!name) continue;
    SubscriptionNode node{std::move(*name), text_of(entry.find("type")).value_or(""), {}};
    auto server = text_of(entry.find("server"));
    auto port = port_of(entry.find("port"));
    // A node without a usable server or port stays in the list, only without an endpoint.
    if (server && !server->empty() && port) node.endpoint = NodeEndpoint{std::move(*server), *port};
    nodes.push_back(std::move(node));
  }
  return nodes;
}

Result<std::vector<SubscriptionNode>> read_subscription_nodes(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return fail(AppError::internal("read subscription.yaml: " + text.error().message()));
  return parse_subscription_nodes(*text);
}

std::map<std::string, NodeEndpoint> endpoints_of(const std::vector<SubscriptionNode>& nodes) {
  std::map<std::string, NodeEndpoint> endpoints;
  for (const auto& node : nodes) {
    // A later node replaces an earlier one of the same name only if it has an endpoint itself; one
    // without leaves the earlier address in place.
    if (node.endpoint) endpoints[node.name] = *node.endpoint;
  }
  return endpoints;
}

void rebuild_node_endpoints(AppState& state, std::string_view subscription) {
  auto nodes = parse_subscription_nodes(subscription);
  state.set_node_endpoints(nodes ? endpoints_of(*nodes) : std::map<std::string, NodeEndpoint>{});
}

void rebuild_node_endpoints_from_file(AppState& state, const std::filesystem::path& file) {
  auto nodes = read_subscription_nodes(file);
  state.set_node_endpoints(nodes ? endpoints_of(*nodes) : std::map<std::string, NodeEndpoint>{});
}

}  // namespace norvel
