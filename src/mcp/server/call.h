#pragma once
// The tool call frame: folders, the call record, dispatch to the tool's
// handler, and editor operations.

#include <string_view>

#include "mcp/bridge.h"
#include "mcp/server/results.h"
#include "mcp/server/state.h"
#include "mcp/server/tool_call.h"

namespace zanfo::mcp::server {

// Runs one tools/call: the authorized folders, the call record, the tool's
// handler (from the registry, mcp/tools/registry.h).
ToolOutcome call_tool(McpServer& server, std::string_view name, const Json& args, const RequestContext& ctx);
// The same with the settings' folders as the call read them.
ToolOutcome call_tool(McpServer& server, std::string_view name, const Json& args, const RequestContext& ctx,
                      std::vector<std::string> settings_folders);

// Runs one editor operation for the call (progress forwarded while it runs);
// a failure is the editor's message with its hint.
Outcome<bridge::EditorCallResult> run_editor(McpServer& server, const ToolCall& call, const RequestContext& ctx,
                                             std::string_view operation, Json args);

}  // namespace zanfo::mcp::server
