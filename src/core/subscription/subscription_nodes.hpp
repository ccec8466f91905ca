#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_error.hpp"
#include "state/app_state.hpp"

namespace norvel {

// One entry of the subscription's `proxies` list as the node list shows it.
struct SubscriptionNode {
  std::string name;
  std::string kind;                      // the entry's `type`
  std::optional<NodeEndpoint> endpoint;  // only with both a server and a valid port
};

// The proxy entries of a subscription document, in file order. A document
// without a `proxies` list has no nodes. Errors: Internal "yaml parse: …".
Result<std::vector<SubscriptionNode>> parse_subscription_nodes(std::string_view text);

// The nodes of the cached file. Errors: Internal "read subscription.yaml: …"
// and those of parse_subscription_nodes.
Result<std::vector<SubscriptionNode>> read_subscription_nodes(const std::filesystem::path& file);

// Name → endpoint of the nodes that have one; a later node wins a shared name.
std::map<std::string, NodeEndpoint> endpoints_of(const std::vector<SubscriptionNode>& nodes);

// A new subscription.yaml makes the old addresses wrong: the table is
// rebuilt from the new document, or emptied when it cannot be read, so a
// delay test never probes a server of the replaced file.
void rebuild_node_endpoints(AppState& state, std::string_view subscription);
void rebuild_node_endpoints_from_file(AppState& state, const std::filesystem::path& file);

}  // namespace norvel
