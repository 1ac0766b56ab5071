/*
 * Sets up a headless application with the desktop states and routes its page commands to the
 * invoke handler, then turns command results into text that tests can compare.
 */
#include "support/desktop_commands.h"

#include "commands/invoke_handler.h"
#include "lib/states.h"

namespace zanfo::test {

void serve_desktop_commands(platform::HeadlessApplication& app) {
  manage_desktop_states(app);
  app.set_access_check([](std::string_view, std::string_view, std::string_view) { return std::nullopt; });
  app.set_command_handler([&app](const platform::CommandRequest& req, const platform::Responder& r) {
    return commands::invoke_handler(app, req, r);
  });
}

std::string shown(const platform::CommandResult& r) {
  using Kind = platform::CommandResult::Kind;
  if (r.kind == Kind::Error) return "error: " + r.error;
  if (r.kind == Kind::ErrorValue) return "rejected: " + r.value.dump();
  if (r.kind == Kind::Bytes) return "bytes: " + r.bytes;
  // Whatever kind remains is shown as bare JSON, so a string keeps its quotes.
  return r.value.dump();
}

}  // namespace zanfo::test
