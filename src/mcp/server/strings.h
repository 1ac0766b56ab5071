#pragma once
// Small text helpers of the MCP server.

#include <string>
#include <string_view>

namespace zanfo::mcp::server {

// Trims the Unicode White_Space characters at both ends of a UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

}  // namespace zanfo::mcp::server
