#pragma once
// The desktop mode's commands. Adding one: its body in the file of its
// subsystem, declared in a header here, and its row in
// desktop_command_table() (commands/invoke_handler.cpp).

#include "commands/table.h"

namespace zanfo::commands {

const CommandTable& desktop_command_table();

// The desktop mode's command handler; false for a name it does not serve.
bool invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                    const platform::Responder& responder);

}  // namespace zanfo::commands
