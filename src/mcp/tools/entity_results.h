#pragma once
// What the sensitive-data tools share: readers of the Entities panel's
// answers, their result lines, and the answers of the marking and
// redaction tools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/server/results.h"
#include "mcp/server/tool_call.h"
#include "mcp/tools/change_result.h"
#include "util/json.h"

namespace zanfo::mcp::tools {

// The string items of an array member in order (no array: none).
std::vector<std::string> json_string_list(const Json& obj, std::string_view key);
// An entry of a marking answer: "\"text\" (type, n)", "\"text\" (n)",
// "\"text\"", or its compact JSON when it has no text.
std::string entry_label(const Json& item);
std::vector<std::string> entry_labels(const Json& obj, std::string_view key);

// The line on what is marked now; none when "entries" is no count.
std::optional<std::string> marked_now_text(const Json& summary);
// One member of "byType": "{type}: {n} ({m} occurrences, {k} marked)" and its
// entity count n.
std::pair<std::string, std::uint64_t> type_count_line(std::string_view type, const Json& counts);
// One item of a search's "pages": "{page} ({count})".
std::string page_count_text(const Json& item);
std::vector<std::string> mark_entities_summary(const Json& result);
std::vector<std::string> entities_summary(const Json& result);
std::vector<std::string> find_text_summary(const Json& result);
std::vector<std::string> redact_summary(const Json& result);
std::vector<std::string> apply_redaction_summary(const Json& result);

// The answer of an entity review tool: in a desktop window the line on pages
// the user changed is added; structured content only when asked for.
server::ToolResult finish_entity_result(const server::ToolCall& call, const bridge::EditorCallResult& reply,
                                        std::vector<std::string> lines, bool structured);


}  // namespace zanfo::mcp::tools
