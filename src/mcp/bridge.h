#pragma once
// The MCP mode's editor bridge (its only managed state).

namespace zanfo::mcp::bridge {
struct Bridge {};
}  // namespace zanfo::mcp::bridge
