#pragma once
// What the document tools share after their editor operation: the answer of
// a change (in a desktop window or written to a new file) and the lenient
// readers of editor results their summaries use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/server/outputs.h"
#include "mcp/server/results.h"
#include "mcp/server/tool_call.h"
#include "util/json.h"

namespace zanfo::mcp::tools {

// The answer of a tool whose operation made a change: in a desktop window the
// window's change lines come first and the structured content is the change
// record; otherwise the editor's "pdf" output is written to the output and
// its "Created" line comes first, with the editor's result as structured
// content. The tool's own lines follow.
server::ToolOutcome change_answer(const server::ToolCall& call, bridge::EditorCallResult& reply,
                                  const std::optional<server::CheckedOutput>& output, std::vector<std::string> lines);

// The answer of a tool that writes one named output file: its "Created" line,
// then the tool's lines; the editor's result as structured content.
server::ToolOutcome file_answer(bridge::EditorCallResult& reply, std::string_view output_name,
                                const server::CheckedOutput& output, std::vector<std::string> lines);

// The editor's output of that name written to the checked output: its
// "Created" line. An output reported missing is a failure.
server::Outcome<std::string> created_line(bridge::EditorCallResult& reply, std::string_view output_name,
                                          const std::optional<server::CheckedOutput>& output);

// A failed step's text as the tool's failure.
template <typename T>
server::ToolOutcome fail(server::Outcome<T>& outcome) {
  return std::unexpected(std::move(outcome.error()));
}

// "language" ("ita" when absent): codes of the OCR languages joined by "+".
server::Outcome<std::string> ocr_language_argument(const Json& args);

// The required "output_path", checked with "overwrite".
server::Outcome<server::CheckedOutput> required_output(const server::ToolCall& call, const Json& args);
// "path" as a file input (no document target): its input token.
server::Outcome<std::string> input_path_argument(server::ToolCall& call, const Json& args);

// Any JSON number as a double.
std::optional<double> number_member(const Json& obj, std::string_view key);
// A number in plain decimal notation with the fewest digits that read back
// as the same value, without a fractional part when it is whole.
std::string shortest_number(double value);
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);
// The "reason" of a failure item, or "unknown reason".
std::string reason_text(const Json& item);
// The member as compact JSON; "null" when missing.
std::string compact_member(const Json& obj, std::string_view key);
// The "Pass ..." line of characters drawn with a substitute font, if any.
std::optional<std::string> fallback_chars_line(const Json& result);

// The member, or null when missing (also for a value that is no object).
const Json& member_or_null(const Json& obj, std::string_view key);
// The member when it is a JSON array with at least one item.
const Json* non_empty_array(const Json& args, std::string_view key);
// The member when it is present and not null.
bool has_value(const Json& obj, std::string_view key);
// A text argument that must be one of the choices (exact); absent or not a
// text gives the first choice.
std::optional<std::string> choice_argument(const Json& args, std::string_view key,
                                           const std::vector<std::string_view>& choices);

}  // namespace zanfo::mcp::tools
