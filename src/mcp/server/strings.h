#pragma once
// The text helpers the MCP server uses, from util.

#include "util/text.h"

namespace zanfo::mcp::server {

using util::is_blank;
using util::trim_white_space;

}  // namespace zanfo::mcp::server
