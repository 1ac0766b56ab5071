#pragma once
// Readers of tool arguments: texts, pages, page ranges, the document path and
// the output choice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/outputs.h"
#include "mcp/server/state.h"
#include "mcp/server/tool_call.h"
#include "util/json.h"

namespace zanfo::mcp::server {

// The member when it is a JSON string (also an empty one).
std::optional<std::string> string_argument(const Json& args, std::string_view name);
// A string with something besides white space, as given; else
// missing_argument_text(name).
Outcome<std::string> missing_argument(const Json& args, std::string_view name);
// "Missing argument \"{}\".".
std::string missing_argument_text(std::string_view name);
// "password" when a string, else null.
Json password_argument(const Json& args);
// A copy of a member; none when absent.
std::optional<Json> clone_optional_value(const Json& args, std::string_view name);
// True only for the JSON value true.
bool flag_argument(const Json& args, std::string_view name);
// A JSON integer of at least 1; else "\"{}\" must be a page number, 1-based.".
Outcome<std::uint64_t> page_argument(const Json& args, std::string_view name);

struct PageRange {
  std::uint32_t start = 1;
  std::optional<std::uint32_t> end;  // none: up to the last page
};
Outcome<std::vector<PageRange>> parse_page_ranges(std::string_view text);
Json page_ranges_json(const std::vector<PageRange>& ranges);
// Null for no text, else the ranges as [[from, to], ...].
Outcome<Json> pages_argument(const std::optional<std::string>& text);

// The output path of a document-changing tool: required on a file, refused
// for a change made in a desktop window (none then).
Outcome<std::optional<CheckedOutput>> show_or_output_path(const Json& args, const ToolCall& call);

// Page numbers of an editor result: integers, or objects' "page" integers.
std::vector<std::uint32_t> json_page_list(const Json& value);

// The base name of files written into an output folder.
std::string output_base_name(const ToolCall& call);

// "path": the editor's "input" ("current" or an input token), recording the
// live window, the working copy and based_on in the call.
Outcome<std::string> path_argument(McpServer& server, const Json& args, ToolCall& call, const RequestContext& ctx);

}  // namespace zanfo::mcp::server
