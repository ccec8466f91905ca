#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/arguments.hpp"
#include "commands/context.hpp"

namespace norvel::commands {

// A command body that runs as a task on the asynchronous runtime.
using TaskHandler = boost::asio::awaitable<Result<Json>> (*)(CommandEnv env, Args args);
// A command body that runs to completion on the thread that received the call.
using InlineHandler = Result<Json> (*)(const CommandEnv& env, const Args& args);

// One row of the command table: the one place a command is named.
// How a command stands in the connection engine's line of changes.
enum class Queue {
  None,    // not at all
  Change,  // a start or a node choice: in order with the others
  Stop,    // a stop: in order, and it cancels the connect in progress
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::variant<TaskHandler, InlineHandler> handler;
  Queue queue = Queue::None;
};

// Every command the page can call.
std::span<const CommandSpec> command_table();

// The answer to one call: the command's result, the envelope of its
// AppError, or the bridge's own plain-text refusal (unknown command, bad
// argument), which comes before any command body runs.
struct CommandReply {
  enum class Kind { Ok, Error, Refused };
  Kind kind = Kind::Ok;
  Json value;

  static CommandReply ok(Json value) { return {Kind::Ok, std::move(value)}; }
  static CommandReply error(const AppError& error) { return {Kind::Error, error.envelope()}; }
  static CommandReply refused(std::string text) { return {Kind::Refused, Json(std::move(text))}; }
};

using ReplyFn = std::function<void(CommandReply)>;

// Routes the page's calls through the table.
class CommandRouter {
 public:
  explicit CommandRouter(CommandServices services);

  // Finds the command by its exact name, reads its arguments and runs it.
  // Returns without waiting: `reply` is called exactly once, before this
  // returns for a refusal or an inline command, otherwise on a worker thread
  // when the command's task ends. `window` is the calling window's label.
  void invoke(std::string_view name, const nlohmann::json& args, std::string window,
              ReplyFn reply) const;

  CommandServices& services() const { return context_->services; }

 private:
  std::shared_ptr<CommandContext> context_;
};

}  // namespace norvel::commands
