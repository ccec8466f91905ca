/*
 * Turns a named call from the page into one run of a command body and one reply. The router looks
 * the name up in a static table, reads the arguments by that row's schema, takes a place in the
 * connection engine's line if the row asks for one, and then runs the body on the spot or as a
 * coroutine on the runtime's executor. An unknown name or a bad argument is refused before a place
 * is taken or a body runs. A running task holds the shared context through its CommandEnv, so the
 * context stays alive until the task is done with it.
 */
#include "commands/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "boot_log/log.hpp"
#include "commands/advanced.hpp"
#include "commands/auth.hpp"
#include "commands/connection.hpp"
#include "commands/logs.hpp"
#include "commands/nodes.hpp"
#include "commands/settings.hpp"
#include "commands/subscription.hpp"
#include "commands/system.hpp"
#include "commands/updater.hpp"
#include "commands/window.hpp"

namespace norvel::commands {

namespace {

const Logger kLog{"commands"};

using A = ArgSpec;

// Built on the first call and never changed, so row pointers and the span from command_table stay
// valid. The handler's return type picks its kind: logs::boot_log returns a plain Result and
// becomes an InlineHandler, while a body returning an awaitable becomes a TaskHandler. A row
// without a fourth value gets Queue::None.
const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> commands = {
      {"auth_save_token", {A::text("token"), A::text("subscribeUrl")}, &auth::save_token},
      {"auth_get_token", {}, &auth::get_token},
      {"auth_token_value", {}, &auth::token_value},
      {"auth_clear_token", {}, &auth::clear_token},
      {"auth_get_subscribe_url", {}, &auth::get_subscribe_url},
      {"auth_set_subscribe_url", {A::text("url")}, &auth::set_subscribe_url},
      {"subscription_refresh", {}, &subscription::refresh},
      {"subscription_cached", {}, &subscription::cached},
      {"connection_start", {}, &connection::start, Queue::Change},
      {"connection_stop", {}, &connection::stop, Queue::Stop},
      {"connection_state", {}, &connection::state},
      {"core_status", {}, &connection::core_status},
      {"nodes_list", {}, &nodes::list},
      {"nodes_select", {A::text("name")}, &nodes::select, Queue::Change},
      {"nodes_test_delay", {A::text("name")}, &nodes::test_delay},
      {"nodes_test_all", {}, &nodes::test_all},
      {"settings_get", {}, &settings::get},
      {"settings_update", {A::settings("settings")}, &settings::update},
      {"settings_set_autostart", {A::flag("enable")}, &settings::set_autostart},
      {"settings_set_mode", {A::choice("mode", {"system_proxy", "tun"})}, &settings::set_mode},
      {"logs_start", {A::optional_text("level")}, &logs::start},
      {"logs_stop", {}, &logs::stop},
      {"profile_snapshot", {}, &advanced::profile_snapshot},
      {"profile_reload", {}, &advanced::profile_reload},
      {"providers_list", {A::text("kind")}, &advanced::providers_list},
      {"provider_refresh", {A::text("kind"), A::text("name")}, &advanced::provider_refresh},
      {"core_runtime_config", {}, &advanced::core_runtime_config},
      {"boot_log", {A::text("label")}, &logs::boot_log},
      {"window_did_load", {}, &window::did_load},
      {"window_show_main", {A::optional_text("path")}, &window::show_main},
      {"window_hide_main", {}, &window::hide_main},
      {"window_show_login", {}, &window::show_login},
      {"window_show_onboarding", {}, &window::show_onboarding},
      {"window_close_onboarding", {}, &window::close_onboarding},
      {"window_apply_close_choice",
       {A::choice("behavior", {"minimize_to_tray", "quit_app"}), A::flag("remember")},
       &window::apply_close_choice},
      {"window_stack_get", {}, &window::stack_get},
      {"app_quit_clean", {}, &window::quit_clean},
      {"system_open_url", {A::text("url")}, &system::open_url},
      {"system_copy_text", {A::text("text")}, &system::copy_text},
      {"system_check_helper", {}, &system::check_helper},
      {"system_install_helper", {}, &system::install_helper},
      {"system_check_for_update", {}, &updater::check_for_update},
      {"system_install_update", {A::update_info("info")}, &updater::install_update},
      {"system_open_download_site", {A::text("url")}, &updater::open_download_site},
  };
  return commands;
}

CommandReply to_reply(Result<Json> result) {
  if (result) return CommandReply::ok(std::move(*result));
  return CommandReply::error(result.error());
}

// Runs one command body and replies once, whether it returned a value, returned an error or threw
// a std::exception. `name` is only a view; it stays valid while the task is suspended because
// invoke passes the table row's name and not the caller's string.
boost::asio::awaitable<void> run_task(std::string_view name, TaskHandler handler, CommandEnv env,
                                      Args args, ReplyFn reply) {
  CommandReply answer;
  try {
    auto task = handler(std::move(env), std::move(args));
    auto result = co_await std::move(task);
    answer = to_reply(std::move(result));
  } catch (const std::exception& e) {
    kLog.error("command failed unexpectedly", {{"command", name}, {"e", e.what()}});
    answer = CommandReply::error(AppError::internal(std::string(name) + ": " + e.what()));
  }
  // Kept outside the try block, so an exception thrown by the callback cannot lead to a second
  // reply.
  reply(std::move(answer));
}

}  // namespace

std::span<const CommandSpec> command_table() {
  return table();
}

CommandRouter::CommandRouter(CommandServices services)
    : context_(std::make_shared<CommandContext>(std::move(services))) {}

void CommandRouter::invoke(std::string_view name, const nlohmann::json& args, std::string window,
                           ReplyFn reply) const {
  const CommandSpec* spec = nullptr;
  for (const auto& row : table()) {
    if (row.name == name) {
      spec = &row;
      break;
    }
  }
  if (spec == nullptr) {
    reply(CommandReply::refused("Command " + std::string(name) + " not found"));
    return;
  }
  // Read before a ticket is taken: a nodes_select call without a usable name is refused and leaves
  // the line as it was.
  auto read = read_args(spec->name, spec->args, args);
  if (!read) {
    reply(CommandReply::refused(std::move(read.error())));
    return;
  }
  CommandEnv env{context_, std::move(window)};
  // The place in the connection engine's line is taken here, on the
  // caller's thread and in the order the calls came; the tasks below may
  // start in any order on the workers.
  if (auto& runtime = services().runtime; runtime && spec->queue != Queue::None) {
    // Example: connection_start followed by connection_stop take their places in that order here,
    // even if a worker gets to the stop's task first. With no engine, or for Queue::None, the
    // ticket stays null.
    env.ticket = std::make_shared<VpnRuntime::Ticket>(
        spec->queue == Queue::Stop ? runtime->request_stop() : runtime->request_change());
  }
  // An inline body borrows env and the arguments, which is fine because it finishes, and reply has
  // been called, before this function returns.
  if (const auto* run_inline = std::get_if<InlineHandler>(&spec->handler)) {
    reply(to_reply((*run_inline)(env, *read)));
    return;
  }
  // The detached token drops the coroutine's outcome, so the reply callback is the only way back
  // to the page. That is why run_task turns exceptions into replies.
  boost::asio::co_spawn(services().async.executor(),
                        run_task(spec->name, std::get<TaskHandler>(spec->handler), std::move(env),
                                 std::move(*read), std::move(reply)),
                        boost::asio::detached);
}

}  // namespace norvel::commands
