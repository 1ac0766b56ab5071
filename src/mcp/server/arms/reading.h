#pragma once
// The arms of the tools that read or render a PDF.

#include "mcp/server/call.h"

namespace zanfo::mcp::server::arms {

ToolOutcome pdf_info(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args);
ToolOutcome pdf_get_text(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args);
ToolOutcome pdf_render_page(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args);
ToolOutcome pdf_render_pages(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args);

// The dpi argument: a non-negative JSON integer as given, else the default;
// then 18 to 300 inclusive.
Outcome<std::uint64_t> dpi_argument(const Json& args, std::uint64_t fallback);

// pdf_render_pages returns at most this many pages inline.
inline constexpr std::size_t RENDER_PAGES_LIMIT = 50;

}  // namespace zanfo::mcp::server::arms
