#pragma once
// The MCP tool catalogue: the forty tool definitions in catalogue order,
// built from the rows of the registry (registry.h).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace zanfo::mcp::tools {

// Behaviour hints, one of three patterns.
enum class Hints { Reading, Changing, Showing };

struct ToolAnnotations {
  std::string title;
  bool readOnlyHint = false;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
};

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  std::shared_ptr<const Json> inputSchema;  // a JSON object, shared read-only
  ToolAnnotations annotations;
};

// Stops the program when the schema is not an object (never with the
// catalogue's own schemas).
ToolDefinition make_tool(std::string_view name, std::string title, std::string description, Json schema, Hints hints);

// The forty definitions in catalogue order; the entity types become the
// enum of the four "types" item schemas.
std::vector<ToolDefinition> all_tools(const std::vector<std::string>& entity_types);

// The one definition of that name (exact bytes), built and passed through
// the assembly as all_tools builds it; none for another name.
std::optional<ToolDefinition> build_tool(std::string_view name, const std::vector<std::string>& entity_types);

// {name, title, description, inputSchema, annotations} in this order.
OrderedJson to_json(const ToolDefinition& tool);

// The notes the assembly passes add to descriptions.
extern const std::string_view CHANGE_SHOW_NOTE;
extern const std::string_view MARKS_SHOW_NOTE;

}  // namespace zanfo::mcp::tools
