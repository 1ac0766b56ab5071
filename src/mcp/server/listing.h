#pragma once
// The answer to tools/list: the catalogue filtered by the editor's operations.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/tools/catalogue.h"

namespace zanfo::mcp::server {

struct ToolOperation {
  std::string_view tool;
  std::string_view operation;
};
// Tool name to editor operation, 36 rows.
extern const std::array<ToolOperation, 36> TOOL_OPERATIONS;
// The operations pdf_anonymize runs, in order.
extern const std::array<std::string_view, 3> ANONYMIZE_OPERATIONS;

// The editor operation of a tool, when it has a row.
std::optional<std::string_view> tool_operation(std::string_view tool);

// Operations absent: every tool. Present (even empty): the tools whose
// operations are among them, and the three live-window tools.
std::vector<tools::ToolDefinition> list_tools(const std::optional<std::vector<std::string>>& operations,
                                              const std::vector<std::string>& entity_types);

// The definition with exactly this name, as a catalogue built without
// entity types holds it.
std::optional<tools::ToolDefinition> find_tool(std::string_view name);

}  // namespace zanfo::mcp::server
