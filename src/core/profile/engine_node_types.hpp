#pragma once

#include <string_view>

namespace norvel::core {

// The engine build the node type table was read from. One node of a type the
// running engine does not know makes it refuse the whole profile, so the
// table follows the oldest build the program ships with; a newer build only
// adds types.
inline constexpr std::string_view kNodeTypesEngineVersion = "v1.19.2";

// Whether the engine knows this node type (lower case, exactly as written).
bool engine_knows_node_type(std::string_view type) noexcept;

// Types that need no server or port: they go direct, answer DNS or refuse.
bool node_type_has_no_endpoint(std::string_view type) noexcept;

// Whether the engine knows this group type.
bool engine_knows_group_type(std::string_view type) noexcept;

}  // namespace norvel::core
