#pragma once
// The text helpers the MCP server uses, from util, and how an error text
// shows an argument.

#include <string>
#include <string_view>

#include "util/text.h"

namespace zanfo::mcp::server {

using util::is_blank;
using util::trim_white_space;

// The most of an argument an error text quotes.
inline constexpr std::size_t QUOTED_ARGUMENT_CHARS = 200;

// An argument as an error text shows it: whole up to 200 characters; a longer
// one cut there, followed by "…" and its full length ("… (1,048,576
// characters)").
std::string quoted_argument(std::string_view text);

}  // namespace zanfo::mcp::server
