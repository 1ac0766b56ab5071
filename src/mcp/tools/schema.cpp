/*
 * Builds the JSON Schema fragments from which tool entries put together their input schemas. Each
 * builder returns a fresh object for one argument; the caller stores it under the argument's name
 * and hands the whole set to object_schema for the closing frame. The shared sentences are
 * constants, so that a rule on coordinates or output files reads alike wherever it is used. These
 * schemas only describe the arguments: the handlers still check what they receive.
 */
#include "mcp/tools/schema.h"

#include <fmt/format.h>

namespace zanfo::mcp::tools {

const std::string_view COORDINATES_NOTE =
    "Coordinates are PDF points (1/72 inch) with the origin at the top-left corner of the page as displayed (page "
    "rotation already applied), x to the right and y downwards; the same convention as pdf_render_page (at 72 dpi "
    "one pixel is one point).";

const std::string_view OUTPUT_NOTE =
    "Writes a new file at output_path and never modifies the input. Fails if output_path exists, unless overwrite is "
    "true. All paths must be absolute and inside the folders authorized by the MCP client (roots).";

const std::string_view PRIVACY_NOTE =
    "Do not use it when the user wants to anonymize or redact personal data: that runs locally in Zanfo and the "
    "document text must not reach the model (use pdf_anonymize or pdf_detect_entities).";

const std::string_view PAGES_DESCRIPTION =
    "Pages are 1-based. Range syntax: \"1-3,5,8-\" (8- means from page 8 to the end). Omit for all pages.";

OutputProperties output_properties() {
  OutputProperties p;
  p.output_path = Json::object();
  p.output_path["description"] = fmt::format("Absolute path of the {} file to create.", "PDF");
  p.output_path["type"] = "string";
  p.overwrite = Json::object();
  p.overwrite["default"] = false;
  p.overwrite["description"] = "Replace output_path if it already exists. Never applies to the input file.";
  p.overwrite["type"] = "boolean";
  return p;
}

Json path_property(std::string_view noun) {
  Json p = Json::object();
  p["description"] = fmt::format(
      "Absolute path of {}, or \"current\" for the document open in Zanfo (see pdf_current_document).", noun);
  p["type"] = "string";
  return p;
}

Json password_property() {
  Json p = Json::object();
  p["description"] = "Password to open the PDF, if it is protected.";
  p["type"] = "string";
  return p;
}

Json pages_property() {
  Json p = Json::object();
  p["description"] = std::string(PAGES_DESCRIPTION);
  p["type"] = "string";
  return p;
}

// The text comes without a final full stop, since the format adds one before the coordinates note.
// x and y may be zero or negative, but w and h must be above zero: a box with w 10 and h 0 does
// not match.
Json rect_property(std::string_view text) {
  auto positive = [] {
    Json n = Json::object();
    n["exclusiveMinimum"] = 0;
    n["type"] = "number";
    return n;
  };
  auto number = [] {
    Json n = Json::object();
    n["type"] = "number";
    return n;
  };
  Json props = Json::object();
  props["h"] = positive();
  props["w"] = positive();
  props["x"] = number();
  props["y"] = number();
  Json p = Json::object();
  p["additionalProperties"] = false;
  p["description"] = fmt::format("{}. {}", text, COORDINATES_NOTE);
  p["properties"] = std::move(props);
  p["required"] = Json::array({"x", "y", "w", "h"});
  p["type"] = "object";
  return p;
}

// The pattern is anchored at both ends and wants six digits: "#1a2B3c" matches, "#FFF" and
// "1a2B3c" do not. The default is written as given, so the caller must pass one that matches.
Json colour_property(std::string_view default_colour) {
  Json p = Json::object();
  p["default"] = std::string(default_colour);
  p["description"] = "Colour as #RRGGBB.";
  p["pattern"] = "^#[0-9A-Fa-f]{6}$";
  p["type"] = "string";
  return p;
}

Json two_choice_property(std::string_view first, std::string_view second, std::string_view description) {
  Json p = Json::object();
  p["description"] = std::string(description);
  p["enum"] = Json::array({std::string(first), std::string(second)});
  p["type"] = "string";
  return p;
}

// Refuses both an empty list and an empty string within it; a string of one space still passes.
Json string_array_property(std::string_view description) {
  Json items = Json::object();
  items["minLength"] = 1;
  items["type"] = "string";
  Json p = Json::object();
  p["description"] = std::string(description);
  p["items"] = std::move(items);
  p["minItems"] = 1;
  p["type"] = "array";
  return p;
}

// Starts from an explicit array, so that no values give [] and not null.
Json json_string_array(const std::vector<std::string>& values) {
  Json a = Json::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

// Without values the "enum" member is left out and any string matches; an empty enum would match
// nothing.
Json enum_property(const std::vector<std::string>& values) {
  Json p = Json::object();
  if (!values.empty()) p["enum"] = json_string_array(values);
  p["type"] = "string";
  return p;
}

// Adds "required" to the frame of the other overload. An empty list is still written, as [].
Json object_schema(Json properties, std::vector<std::string> required) {
  Json s = object_schema(std::move(properties));
  s["required"] = json_string_array(required);
  return s;
}

// Closed to unknown members, so a misspelt argument fails validation instead of passing unnoticed.
Json object_schema(Json properties) {
  Json s = Json::object();
  s["additionalProperties"] = false;
  s["properties"] = std::move(properties);
  s["type"] = "object";
  return s;
}

}  // namespace zanfo::mcp::tools
