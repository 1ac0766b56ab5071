#include "commands/invoke_handler.h"

namespace zanfo::commands {

const CommandTable& desktop_command_table() {
  // No desktop command is served yet.
  static const CommandTable table({});
  return table;
}

bool invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                    const platform::Responder& responder) {
  return desktop_command_table().dispatch(app, req, responder);
}

}  // namespace zanfo::commands
