/*
 * Declares handlers that share one signature and return nothing: the answer, a value or an error
 * text, reaches the page through the Responder. They keep no state of their own, so what one
 * command leaves for the next is found in the stored settings, the clients' entries and the trace.
 */
#pragma once
// The desktop commands of assistant access: the MCP settings, the assistant
// clients' configuration entries and the console's trace.

#include "platform/application.h"
#include "platform/commands.h"

namespace zanfo::commands {

void mcp_set_enabled(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
// Resolves false when the user picks no folder.
void mcp_add_folder(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void mcp_remove_folder(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void mcp_connect_client(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void mcp_disconnect_client(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void mcp_config_snippet(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void mcp_console_read(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void mcp_console_clear(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
// Resolves a boolean, the enabled setting.
void mcp_console_status(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
