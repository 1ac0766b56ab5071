#pragma once
// Tool results and the texts many tools share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/outputs.h"
#include "mcp/server/tool_call.h"
#include "util/json.h"

namespace zanfo::mcp::server {

// The answer of one tools/call.
struct ToolResult {
  std::vector<OrderedJson> content;
  std::optional<Json> structured;  // only ever a JSON object
  bool is_error = false;
};
using ToolOutcome = Outcome<ToolResult>;

// {content, structuredContent?, isError, resultType "complete"}.
OrderedJson to_json(const ToolResult& result);

// One answer line to the client holds at most this many bytes: the official
// SDK's reader keeps up to 10 MiB of a line.
inline constexpr std::size_t MAX_ANSWER_LINE_BYTES = 8u * 1024 * 1024;
// A tool result within this leaves room for the line's envelope.
inline constexpr std::size_t MAX_TOOL_RESULT_BYTES = MAX_ANSWER_LINE_BYTES - 64 * 1024;
// The length of the result's JSON text, counted without writing it.
std::size_t result_text_size(const ToolResult& result);
// "... would be N bytes, more than the 8,388,608 bytes (8 MiB) one MCP answer
// may hold" (the middle of the texts of an answer left unsent).
std::string answer_size_text(std::size_t size);
// The error text of a result too large to send, and what to ask for instead.
std::string answer_too_large_text(std::string_view tool, std::size_t size);

// One text item (the lines joined by "\n"); the value as structured content
// when it is a JSON object (null or anything else is left out).
ToolResult tool_result(const std::vector<std::string>& lines, Json structured);
// A failure as its result: one text item, isError true.
ToolResult error_result(std::string text);
ErrorText tool_failure(std::string_view text);

OrderedJson text_content(std::string text);
OrderedJson image_content(std::string base64);
std::string base64_text(std::string_view bytes);

std::string document_label(const ToolCall& call);

// The lines and the structured record of a change made in a desktop window.
std::vector<std::string> live_change_report(std::string_view label, const Json& report);
Json live_change_structured(std::string_view label, Json value, const Json& report);

// Takes the named output's bytes out of the outputs.
Outcome<std::string> no_output_error(std::map<std::string, std::string>& outputs, std::string_view name);
// Writes the output and gives "Created {} ({}).".
Outcome<std::string> created_file_text(const CheckedOutput& output, std::string_view bytes);
Outcome<std::string> created_file_text(const CheckedOutput& output, const bridge::SpooledOutput& file);

std::string format_size(std::uint64_t bytes);
std::optional<std::string> missing_size_text(std::optional<std::uint64_t> bytes);
void push_if_some(std::vector<std::string>& lines, std::optional<std::string> text);
std::string format_page_list(const std::vector<std::uint32_t>& pages);
std::optional<std::string> notice_text(const Json& value);
std::optional<std::string> low_confidence_note(const Json& pages);
std::string write_json_pretty(const Json& value, int indent = 2);

// Lenient readers of editor results: a non-negative JSON integer, else 0.
std::uint64_t count_member(const Json& obj, std::string_view key);
bool flag_member(const Json& obj, std::string_view key);

// Content taken from the document, between markers.
std::string untrusted_block(std::string_view marker, std::string_view content);

}  // namespace zanfo::mcp::server
