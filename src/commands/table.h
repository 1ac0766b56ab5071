#pragma once
// A command table: one row per page-to-native command a run mode serves.
//
// Adding a command: write its body as a CommandFn (read its arguments with
// the readers of commands/args.h, answer through the responder), then add one
// row {"name", body} to the mode's table (desktop: commands/invoke_handler.cpp,
// MCP: mcp/bridge_commands.cpp). The name must also be a key of the access
// table (context/), which a test checks for every row.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application.h"
#include "platform/commands.h"

namespace zanfo::commands {

using CommandFn =
    std::function<void(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r)>;

struct CommandRow {
  std::string_view name;
  CommandFn serve;
};

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandRow> rows);

  // Runs the row of the request's name and returns true; false when no row
  // serves it (the layer then answers "Command {name} not found").
  bool dispatch(platform::Application& app, const platform::CommandRequest& req,
                const platform::Responder& responder) const;

  const CommandRow* find(std::string_view name) const;
  // The names in row order.
  std::vector<std::string_view> names() const;
  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
};

// The framework's refusal when a command's state is not managed.
std::string state_not_managed_text(std::string_view field, std::string_view command);

// A body that needs the managed state T (named `field` in the refusal text):
// `fn(std::shared_ptr<T>, req, responder)` runs only when T is managed.
template <typename T, typename F>
CommandFn with_state(std::string_view field, F fn) {
  return [field, fn = std::move(fn)](platform::Application& app, const platform::CommandRequest& req,
                                     const platform::Responder& r) {
    std::shared_ptr<T> state = app.state<T>();
    if (!state) return r.reject(state_not_managed_text(field, req.name));
    fn(state, req, r);
  };
}

}  // namespace zanfo::commands
