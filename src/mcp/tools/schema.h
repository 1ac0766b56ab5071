#pragma once
// Property schemas and description sentences shared by many tools.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace zanfo::mcp::tools {

extern const std::string_view COORDINATES_NOTE;
extern const std::string_view OUTPUT_NOTE;
extern const std::string_view PRIVACY_NOTE;
extern const std::string_view PAGES_DESCRIPTION;

struct OutputProperties {
  Json output_path;
  Json overwrite;
};
// The `output_path` (of a PDF) and `overwrite` pair.
OutputProperties output_properties();

Json path_property(std::string_view noun);
Json password_property();
Json pages_property();
Json rect_property(std::string_view text);
Json colour_property(std::string_view default_colour);
Json two_choice_property(std::string_view first, std::string_view second, std::string_view description);
Json string_array_property(std::string_view description);
Json enum_property(const std::vector<std::string>& values);
Json json_string_array(const std::vector<std::string>& values);

// {"additionalProperties": false, "properties", "required" (when given), "type": "object"}.
Json object_schema(Json properties, std::vector<std::string> required);
Json object_schema(Json properties);

}  // namespace zanfo::mcp::tools
