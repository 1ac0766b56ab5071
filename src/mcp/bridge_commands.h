#pragma once
// The MCP mode's commands: the five the hidden editor page calls to speak
// with the bridge. Adding one: a body in bridge_commands.cpp and its row in
// mcp_command_table().

#include "commands/table.h"

namespace zanfo::mcp {

const commands::CommandTable& mcp_command_table();

// The MCP mode's command handler: false for a name the table does not serve.
bool mcp_invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& responder);

}  // namespace zanfo::mcp
