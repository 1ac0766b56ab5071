#pragma once
// The MCP mode's commands: the five the hidden editor page calls to speak
// with the bridge. Adding one: a body in bridge_commands.cpp and its row in
// mcp_command_table().

#include <memory>

#include "commands/table.h"

namespace zanfo::mcp {

namespace bridge {
struct Bridge;
struct SpooledOutput;
}

const commands::CommandTable& mcp_command_table();

// The same commands served on a given bridge, with no application around it
// (the session's side of the engine process); false for another name.
bool serve_bridge_command(const std::shared_ptr<bridge::Bridge>& bridge, const platform::CommandRequest& req,
                          const platform::Responder& responder);

// mcp_write_output whose body went into an unnamed file as it came (the
// request carries its headers only).
void serve_spooled_output(const std::shared_ptr<bridge::Bridge>& bridge, const platform::CommandRequest& req,
                          bridge::SpooledOutput output, const platform::Responder& responder);

// The MCP mode's command handler: false for a name the table does not serve.
bool mcp_invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& responder);

}  // namespace zanfo::mcp
