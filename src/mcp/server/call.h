#pragma once
// The tool call frame: folders, the call record, dispatch to the tool's arm,
// and editor operations.

#include <string_view>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/server/results.h"
#include "mcp/server/state.h"
#include "mcp/server/tool_call.h"

namespace zanfo::mcp::server {

// One tool's arm: reads its arguments, runs its editor operations, builds
// the result.
using ToolArm = ToolOutcome (*)(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args);

struct ArmRow {
  std::string_view name;
  ToolArm arm;  // null: this version does not carry the tool out yet
};
// One row per catalogue tool.
const std::vector<ArmRow>& tool_arms();

// Runs one tools/call: the authorized folders, the call record, the arm.
ToolOutcome call_tool(McpServer& server, std::string_view name, const Json& args, const RequestContext& ctx);

// Runs one editor operation for the call (progress forwarded while it runs);
// a failure is the editor's message with its hint.
Outcome<bridge::EditorCallResult> run_editor(McpServer& server, const ToolCall& call, const RequestContext& ctx,
                                             std::string_view operation, Json args);

// The text of a tool whose arm is not built yet.
ErrorText not_available_text(std::string_view name);

}  // namespace zanfo::mcp::server
