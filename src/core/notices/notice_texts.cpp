/*
 * Builds the title and body of each notice, falling back to a general text when no node name is
 * known.
 */
#include "core/notices/notice_texts.hpp"

namespace norvel {

platform::Notice connected_notice(const std::optional<std::string>& node) {
  if (!node || node->empty()) return {"连接成功", "NorvelVPN 已连接"};
  return {"连接成功", "已连接到 " + *node};
}

platform::Notice plan_expiring_notice(int days_left) {
  // 1 reads as "within 1 day", 3 as "in 3 days".
  const std::string when = days_left <= 1 ? "1 天内" : std::to_string(days_left) + " 天后";
  return {"套餐即将到期", "你的套餐将在 " + when + "到期，续费后可继续使用"};
}

platform::Notice update_found_notice(const std::string& version_name) {
  return {"发现新版本", "NorvelVPN v" + version_name + " 已发布，打开应用即可更新"};
}

}  // namespace norvel
