/*
 * Tests what the tray shows at two levels: the model that build_tray_model derives from a
 * connection snapshot and a proxy mode, and the Qt menu that TrayMenu fills from such a model. The
 * model tests look items up by id and compare labels and enabling, or compare positions where
 * order matters. The last test fills one real menu again and again, counts the Qt objects alive,
 * then triggers an action to see its id reach the callback.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <string>
#include <vector>

#include "tray/tray_menu.hpp"
#include "tray/tray_model.hpp"

namespace norvel::tray {
namespace {

// Returns a reference into `model`, so the model must be a variable that outlives the use. An
// unknown id is recorded as a failure and answered with a shared empty item, which lets the test
// go on to its other checks.
const TrayItem& item(const TrayModel& model, const std::string& id) {
  for (const auto& i : model.items) {
    if (i.id == id) return i;
  }
  ADD_FAILURE() << "no item " << id;
  static TrayItem none;
  return none;
}

// What one connection state must produce: the status text without its prefix, the toggle's label
// and enabling, the enabling of node and mode items, and the action behind the toggle.
struct StateRow {
  ConnectionState state;
  const char* status;
  const char* toggle;
  bool toggle_enabled;
  bool switch_node_enabled;
  bool modes_enabled;
  ToggleAction action;
};

TEST(TrayModel, LabelsEnablingAndToggleFollowTheState) {
  // While Connecting or Disconnecting, both the toggle and the modes are locked but the node can
  // still be switched. NotLoggedIn is the one state that locks node switching, and its toggle
  // stays enabled because it leads to the sign-in.
  const StateRow rows[] = {
      {ConnectionState::NotLoggedIn, "请先登录", "请先登录", true, false, true,
       ToggleAction::ShowSignIn},
      {ConnectionState::Disconnected, "未连接", "一键连接", true, true, true,
       ToggleAction::Connect},
      {ConnectionState::Connecting, "连接中…", "连接中…", false, true, false,
       ToggleAction::Nothing},
      {ConnectionState::Connected, "已连接", "断开连接", true, true, true,
       ToggleAction::Disconnect},
      {ConnectionState::Disconnecting, "断开中…", "断开中…", false, true, false,
       ToggleAction::Nothing},
      {ConnectionState::ConnectFailed, "连接失败 · 点击重试", "重试连接", true, true, true,
       ToggleAction::Connect},
      {ConnectionState::CoreCrashed, "内核异常", "重试连接", true, true, true,
       ToggleAction::Connect},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(state_name(row.state)));
    // No node and no delay are given, so the header and tooltip end with the bare status; a node
    // name would be appended after " · ".
    auto model = build_tray_model({row.state, std::nullopt, std::nullopt}, ProxyMode::SystemProxy);
    EXPECT_EQ(item(model, "header_status").label, std::string("● ") + row.status);
    EXPECT_FALSE(item(model, "header_status").enabled);
    EXPECT_FALSE(item(model, "header_brand").enabled);
    EXPECT_EQ(model.tooltip, std::string("NorvelVPN · ") + row.status);
    EXPECT_EQ(item(model, "toggle_connect").label, row.toggle);
    EXPECT_EQ(item(model, "toggle_connect").enabled, row.toggle_enabled);
    EXPECT_EQ(item(model, "switch_node").enabled, row.switch_node_enabled);
    EXPECT_EQ(item(model, "mode_proxy").enabled, row.modes_enabled);
    EXPECT_EQ(item(model, "mode_tun").enabled, row.modes_enabled);
    // These three must work in every state, or the user could neither reach the window nor quit.
    for (const char* always : {"show_main", "settings", "quit"}) {
      EXPECT_TRUE(item(model, always).enabled) << always;
    }
    EXPECT_EQ(toggle_action(row.state), row.action);
  }
}

TEST(TrayModel, ConnectedNodeAndModeMarks) {
  auto model = build_tray_model({ConnectionState::Connected, "香港 01", 42}, ProxyMode::Tun);
  EXPECT_EQ(item(model, "header_status").label, "● 已连接 · 香港 01");
  EXPECT_EQ(model.tooltip, "NorvelVPN · 已连接 · 香港 01");
  EXPECT_EQ(item(model, "mode_proxy").label, "○ 系统代理");
  EXPECT_EQ(item(model, "mode_tun").label, "● TUN 模式");

  // The file the tests read: every item in menu order, the submenu named.
  auto json = tray_model_json(model);
  // Comparing the whole id list pins the menu order as well as the set of items.
  std::vector<std::string> ids;
  for (const auto& row : json["items"]) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"header_brand", "header_status", "toggle_connect",
                                           "switch_node", "mode_proxy", "mode_tun", "show_main",
                                           "settings", "quit"}));
  // Index 4 is mode_proxy, the first entry of the submenu. Index 3 is switch_node, which sits at
  // the top level and so has no "submenu" key at all.
  EXPECT_EQ(json["items"][4]["submenu"], "模式");
  EXPECT_FALSE(json["items"][3].contains("submenu"));
}

// Connected where the desktop's proxy could not be set: the menu says so,
// names the address, and offers to copy it; nothing of it once disconnected.
TEST(TrayModel, AConnectionWithoutASystemProxySaysSoAndOffersItsAddress) {
  ConnectionSnapshot manual{ConnectionState::Connected, "香港 01", 42, 7890};
  auto model = build_tray_model(manual, ProxyMode::SystemProxy);
  EXPECT_EQ(item(model, "header_status").label, "● 未设置系统代理 · 手动使用 127.0.0.1:7890");
  // The plain "connected" wording must be absent, since traffic does not yet flow through the
  // proxy by itself.
  EXPECT_EQ(model.tooltip.find("已连接"), std::string::npos);
  // The copy entry comes right after toggle_connect, at the index switch_node has in the ordinary
  // menu.
  EXPECT_EQ(model.items[3].id, kCopyProxyAddressId);
  EXPECT_TRUE(model.items[3].enabled);

  auto disconnected =
      build_tray_model({ConnectionState::Disconnected, "香港 01", {}, {}}, ProxyMode::SystemProxy);
  for (const auto& i : disconnected.items) EXPECT_NE(i.id, kCopyProxyAddressId);
}

// The question names the target mode. Only a live connection adds the warning that the core
// restarts and the network drops briefly.
TEST(TrayModel, ModeSwitchQuestionWarnsOnlyWhileConnected) {
  EXPECT_EQ(mode_switch_question(ProxyMode::Tun, ConnectionState::Connected),
            "切换到「TUN 模式」需要重启内核，期间网络会短暂中断。\n\n确定切换吗？");
  EXPECT_EQ(mode_switch_question(ProxyMode::SystemProxy, ConnectionState::Disconnected),
            "确定切换到「系统代理」吗？");
}

// Every menu and action alive in the program, for counting what rebuilds leave.
std::pair<int, int> menus_and_actions() {
  int menus = 0;
  int actions = 0;
  for (auto* widget : QApplication::allWidgets()) {
    if (auto* menu = qobject_cast<QMenu*>(widget)) {
      ++menus;
      // findChildren searches recursively, so an action below nested menus may be counted more
      // than once. That does no harm as long as two counts taken the same way are compared.
      actions += static_cast<int>(menu->findChildren<QAction*>().size());
    }
  }
  return {menus, actions};
}

// The menu is rebuilt on every state change, for as long as the program
// runs: the rebuilds must not pile up submenus and their actions.
TEST(TrayMenu, RebuildsLeaveNothingBehindAndTheSubmenuStillActs) {
  std::vector<std::string> chosen;
  TrayMenu menu([&chosen](const std::string& id) { chosen.push_back(id); });
  const auto connected =
      build_tray_model({ConnectionState::Connected, "香港 01", 42}, ProxyMode::Tun);
  const auto idle = build_tray_model({ConnectionState::Disconnected, {}, {}}, ProxyMode::Tun);
  menu.fill(connected);
  const auto first = menus_and_actions();
  // Even rounds fill the idle model and odd ones the connected model. The last round is 999, so
  // the menu ends with the same model as the first fill and the two counts are comparable.
  for (int i = 0; i < 1000; ++i) menu.fill(i % 2 ? connected : idle);
  EXPECT_EQ(menus_and_actions(), first);

  QMenu* modes = nullptr;
  // The submenu is looked up after the last fill, so the test acts on the menu that the rebuilds
  // left in place.
  for (auto* action : menu.menu().actions()) {
    if (action->menu()) modes = action->menu();
  }
  ASSERT_NE(modes, nullptr);
  EXPECT_EQ(modes->title().toStdString(), "模式");
  for (auto* action : modes->actions()) {
    // The action's object name carries the item id, and the same id must arrive in the callback.
    if (action->objectName() == "mode_proxy") action->trigger();
  }
  EXPECT_EQ(chosen, std::vector<std::string>{"mode_proxy"});
}

}  // namespace
}  // namespace norvel::tray
