#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/settings.hpp"
#include "state/connection_state.hpp"

// What the tray menu shows for a connection snapshot and proxy mode: ids,
// labels and enabled states, independent of any toolkit.
namespace norvel::tray {

inline constexpr std::string_view kTrayId = "main";
// Shown while connected without a system proxy: puts the address to set by
// hand on the clipboard.
inline constexpr std::string_view kCopyProxyAddressId = "copy_proxy_address";

struct TrayItem {
  enum class Kind { Action, Separator, SubmenuBegin, SubmenuEnd };
  Kind kind = Kind::Action;
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayModel {
  std::vector<TrayItem> items;  // top to bottom; a submenu's items sit between its markers
  std::string tooltip;
};

std::string status_text(const ConnectionSnapshot& snapshot);
std::string toggle_label(ConnectionState state);
// The label of a mode as the user reads it.
std::string mode_label(ProxyMode mode);
TrayModel build_tray_model(const ConnectionSnapshot& snapshot, ProxyMode mode);

// {"tooltip", "items": [{"id", "label", "enabled"}…]} with separators and
// the submenu left out; the submenu's items carry "submenu".
nlohmann::ordered_json tray_model_json(const TrayModel& model);

// What the toggle item does for the state found when it is chosen.
enum class ToggleAction { ShowSignIn, Connect, Disconnect, Nothing };
ToggleAction toggle_action(ConnectionState state);

// The mode-switch dialog's text for the state at the moment it is built.
std::string mode_switch_question(ProxyMode target, ConnectionState state);

}  // namespace norvel::tray
