#pragma once
// The MCP mode's commands: the five the hidden editor page calls to speak
// with the bridge. Adding one: a body in bridge_commands.cpp and its row in
// mcp_command_table().

#include <memory>

#include "commands/table.h"

namespace zanfo::mcp {

namespace bridge {
struct Bridge;
}

const commands::CommandTable& mcp_command_table();

// The same commands served on a given bridge, with no application around it
// (the session's side of the engine process); false for another name.
bool serve_bridge_command(const std::shared_ptr<bridge::Bridge>& bridge, const platform::CommandRequest& req,
                          const platform::Responder& responder);

// The MCP mode's command handler: false for a name the table does not serve.
bool mcp_invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& responder);

}  // namespace zanfo::mcp
