/*
 * Derives what the tray shows from a connection snapshot and a proxy mode, using functions that
 * keep no state. build_tray_model combines the status text, toggle label and mode labels into one
 * flat list, where markers stand for nesting, and tray_model_json turns that list into rows.
 * toggle_action and mode_switch_question judge the state passed to them, which may have changed
 * since the menu was built.
 */
#include "tray/tray_model.hpp"

namespace norvel::tray {

namespace {

// The two passing states. build_tray_model disables the toggle and both mode entries during them.
bool busy(ConnectionState state) {
  return state == ConnectionState::Connecting || state == ConnectionState::Disconnecting;
}

TrayItem action(std::string id, std::string label, bool enabled) {
  return {TrayItem::Kind::Action, std::move(id), std::move(label), enabled};
}

TrayItem marker(TrayItem::Kind kind, std::string label = {}) {
  return {kind, {}, std::move(label), true};
}

// The filled dot marks the current mode: with Tun current the entries read "○ 系统代理" and "● TUN
// 模式".
std::string mode_item_label(ProxyMode item, ProxyMode current) {
  return (item == current ? "● " : "○ ") + mode_label(item);
}

}  // namespace

std::string status_text(const ConnectionSnapshot& snapshot) {
  switch (snapshot.state) {
    case ConnectionState::NotLoggedIn:
      return "请先登录";
    case ConnectionState::Disconnected:
      return "未连接";
    case ConnectionState::Connecting:
      return "连接中…";
    case ConnectionState::Connected:
      // Never "connected" when nothing sends traffic through the engine by itself.
      if (snapshot.manual_proxy_port) {
        // The manual port goes before the node: a snapshot that has both shows the address and
        // leaves the node name out.
        return "未设置系统代理 · 手动使用 " + manual_proxy_address(*snapshot.manual_proxy_port);
      }
      return snapshot.current_node ? "已连接 · " + *snapshot.current_node : "已连接";
    case ConnectionState::Disconnecting:
      return "断开中…";
    case ConnectionState::ConnectFailed:
      return "连接失败 · 点击重试";
    case ConnectionState::CoreCrashed:
      return "内核异常";
  }
  // Each state listed above returns, so only a value outside the enumerators gets here.
  return {};
}

std::string toggle_label(ConnectionState state) {
  switch (state) {
    case ConnectionState::NotLoggedIn:
      return "请先登录";
    case ConnectionState::Disconnected:
      return "一键连接";
    case ConnectionState::Connecting:
      return "连接中…";
    case ConnectionState::Connected:
      return "断开连接";
    case ConnectionState::Disconnecting:
      return "断开中…";
    // Both failures share the retry label; toggle_action answers them with a plain Connect, as it
    // does for Disconnected.
    case ConnectionState::ConnectFailed:
    case ConnectionState::CoreCrashed:
      return "重试连接";
  }
  return {};
}

std::string mode_label(ProxyMode mode) {
  return mode == ProxyMode::Tun ? "TUN 模式" : "系统代理";
}

TrayModel build_tray_model(const ConnectionSnapshot& snapshot, ProxyMode mode) {
  const auto state = snapshot.state;
  const auto status = status_text(snapshot);
  TrayModel model;
  model.tooltip = "NorvelVPN · " + status;
  model.items = {
      action("header_brand", "NorvelVPN", false),
      action("header_status", "● " + status, false),
      marker(TrayItem::Kind::Separator),
  };
  // Tests the same two conditions as status_text, so the copy entry appears exactly when the
  // status shows the manual address.
  if (state == ConnectionState::Connected && snapshot.manual_proxy_port) {
    model.items.push_back(action(std::string(kCopyProxyAddressId), "复制代理地址", true));
  }
  // When not logged in the toggle stays enabled, because toggle_action then leads to sign-in; only
  // switching nodes is off. In a busy state it is the other way round: switching nodes stays on,
  // the toggle and the modes are off.
  model.items.insert(
      model.items.end(),
      {
          action("toggle_connect", toggle_label(state), !busy(state)),
          action("switch_node", "切换节点…", state != ConnectionState::NotLoggedIn),
          marker(TrayItem::Kind::SubmenuBegin, "模式"),
          action("mode_proxy", mode_item_label(ProxyMode::SystemProxy, mode), !busy(state)),
          action("mode_tun", mode_item_label(ProxyMode::Tun, mode), !busy(state)),
          marker(TrayItem::Kind::SubmenuEnd),
          marker(TrayItem::Kind::Separator),
          action("show_main", "显示主窗口", true),
          action("settings", "设置", true),
          marker(TrayItem::Kind::Separator),
          action("quit", "退出NorvelVPN", true),
      });
  return model;
}

nlohmann::ordered_json tray_model_json(const TrayModel& model) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  // Label of the submenu being walked; empty means top level. A submenu therefore needs a
  // non-empty label for its rows to carry the "submenu" key.
  std::string submenu;
  for (const auto& item : model.items) {
    switch (item.kind) {
      case TrayItem::Kind::SubmenuBegin:
        submenu = item.label;
        break;
      case TrayItem::Kind::SubmenuEnd:
        submenu.clear();
        break;
      case TrayItem::Kind::Separator:
        break;
      case TrayItem::Kind::Action: {
        nlohmann::ordered_json row;
        row["id"] = item.id;
        row["label"] = item.label;
        row["enabled"] = item.enabled;
        if (!submenu.empty()) row["submenu"] = submenu;
        items.push_back(std::move(row));
        break;
      }
    }
  }
  nlohmann::ordered_json out;
  out["tooltip"] = model.tooltip;
  out["items"] = std::move(items);
  return out;
}

ToggleAction toggle_action(ConnectionState state) {
  switch (state) {
    case ConnectionState::NotLoggedIn:
      return ToggleAction::ShowSignIn;
    case ConnectionState::Disconnected:
    case ConnectionState::ConnectFailed:
    case ConnectionState::CoreCrashed:
      return ToggleAction::Connect;
    case ConnectionState::Connected:
      return ToggleAction::Disconnect;
    // The toggle is disabled in these states, but a choice from a menu built earlier can still
    // arrive here.
    case ConnectionState::Connecting:
    case ConnectionState::Disconnecting:
      return ToggleAction::Nothing;
  }
  return ToggleAction::Nothing;
}

std::string mode_switch_question(ProxyMode target, ConnectionState state) {
  const auto label = mode_label(target);
  // Only Connected brings the warning about a restart; the other states, Connecting included, get
  // the short question.
  if (state == ConnectionState::Connected) {
    return "切换到「" + label + "」需要重启内核，期间网络会短暂中断。\n\n确定切换吗？";
  }
  return "确定切换到「" + label + "」吗？";
}

}  // namespace norvel::tray
