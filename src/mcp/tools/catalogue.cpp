/*
 * Turns the registry rows into complete tool definitions, either the whole catalogue or a single
 * tool by name. A row supplies its description and schema, make_tool wraps them with the behaviour
 * hints, and two passes then edit the result: one adds the show options to changing tools, the
 * other adds the privacy note. The passes run in that order, and which rows get the first one
 * depends on their position in the table, so all_tools and build_tool must apply the same rules to
 * give the same definition.
 */
#include "mcp/tools/catalogue.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "mcp/tools/registry.h"

namespace zanfo::mcp::tools {

const std::string_view CHANGE_SHOW_NOTE =
    "With show: true the change is made in an Zanfo window on a working copy of the PDF (\"<name> (Zanfo).pdf\", "
    "created next to it the first time; see pdf_show): the user sees it and can undo it, the copy is saved after "
    "every change, and output_path is not needed. Passing the path of a working copy does the same, unless "
    "output_path asks for a new file.";

const std::string_view MARKS_SHOW_NOTE =
    "With show: true the marks are made in an Zanfo window on a working copy of the PDF (see pdf_show), in its "
    "Entities panel, where the user reviews them; on the document open in Zanfo (path \"current\") in its window. On "
    "a file without show they are kept in a hidden session on that file until pdf_apply_redaction, or until you work "
    "on another file.";

namespace {

// Rows 1-37 come before the first pass; 38-40 after it.
constexpr std::size_t FIRST_PASS_ROWS = 37;

ToolDefinition build_row(const ToolRow& row, const CatalogueContext& ctx) {
  ToolContent content = row.entry(ctx);
  return make_tool(row.name, std::string(row.title), std::move(content.description), std::move(content.schema),
                   row.hints);
}

// Optional with a default of false, and not added to the required list, so callers that do not
// know it are unaffected.
Json show_property() {
  Json p = Json::object();
  p["default"] = false;
  p["description"] =
      "Make the change in an Zanfo window on a working copy, where the user sees it and can undo it (see pdf_show).";
  p["type"] = "boolean";
  return p;
}

// JSON object keys are strings, so the page numbers cannot be declared as integers; only the
// values are typed. In the example, { "3": 2 } stands for page 3 at revision 2.
Json based_on_property() {
  Json items = Json::object();
  items["type"] = "integer";
  Json p = Json::object();
  p["additionalProperties"] = std::move(items);
  p["description"] =
      "Only with show: the page revisions returned by your previous change to this document ({ \"3\": 2 }); the "
      "answer then lists the pages the user changed in the meantime.";
  p["type"] = "object";
  return p;
}

// Rows without CHANGES are left alone; among the others, MARKS chooses which note is added.
void changing_pass(const ToolRow& row, ToolDefinition& tool) {
  if (!row.has(CHANGES)) return;
  std::string_view note = row.has(MARKS) ? MARKS_SHOW_NOTE : CHANGE_SHOW_NOTE;
  // The stored schema is shared and const, so the edits are made on a copy that replaces it at the
  // end.
  Json schema = *tool.inputSchema;
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    (*props)["show"] = show_property();
    (*props)["based_on"] = based_on_property();
  }
  // With show no output file is needed, so output_path cannot stay required: ["path",
  // "output_path"] becomes ["path"]. The property itself stays in the schema, and a call that does
  // need it is refused when its answer is built, by created_line.
  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    Json kept = Json::array();
    for (auto& r : *required)
      if (!(r.is_string() && r.get_ref<const std::string&>() == "output_path")) kept.push_back(r);
    *required = std::move(kept);
  }
  tool.description = fmt::format("{} {}", tool.description, note);
  tool.inputSchema = std::make_shared<const Json>(std::move(schema));
}

// Runs after changing_pass, so the privacy note ends the description when both notes are added.
void privacy_pass(const ToolRow& row, ToolDefinition& tool) {
  if (row.has(READS_CONTENT)) tool.description = fmt::format("{} {}", tool.description, PRIVACY_NOTE);
}

}  // namespace

ToolDefinition make_tool(std::string_view name, std::string title, std::string description, Json schema,
                         Hints hints) {
  // A non-object schema is a programming error, not bad input, so it ends the process instead of
  // returning a failure.
  if (!schema.is_object()) {
    std::fputs("internal error: entered unreachable code: schema JSON non oggetto\n", stderr);
    std::abort();
  }
  ToolDefinition t;
  t.name = std::string(name);
  // Copied here because the next line moves the title away; swapping the two would leave the
  // annotation without its text.
  t.annotations.title = title;
  t.title = std::move(title);
  t.description = std::move(description);
  t.inputSchema = std::make_shared<const Json>(std::move(schema));
  // The annotation flags start as false, so Changing needs no assignment, and no pattern here sets
  // destructiveHint or openWorldHint.
  switch (hints) {
    case Hints::Reading:
      t.annotations.readOnlyHint = true;
      t.annotations.idempotentHint = true;
      break;
    case Hints::Changing:
      break;
    case Hints::Showing:
      t.annotations.idempotentHint = true;
      break;
  }
  return t;
}

// Tools are appended in row order, so rows[i] and tools[i] belong together in each pass. The table
// must have at least FIRST_PASS_ROWS rows, since the first loops index it up to that count.
std::vector<ToolDefinition> all_tools(const std::vector<std::string>& entity_types) {
  CatalogueContext ctx{entity_types, output_properties()};
  auto rows = tool_rows();
  std::vector<ToolDefinition> tools;
  tools.reserve(rows.size());
  for (std::size_t i = 0; i < FIRST_PASS_ROWS; ++i) tools.push_back(build_row(rows[i], ctx));
  for (std::size_t i = 0; i < FIRST_PASS_ROWS; ++i) changing_pass(rows[i], tools[i]);
  // Built after the changing pass, so these rows do not get show or based_on even if flagged
  // CHANGES.
  for (std::size_t i = FIRST_PASS_ROWS; i < rows.size(); ++i) tools.push_back(build_row(rows[i], ctx));
  for (std::size_t i = 0; i < rows.size(); ++i) privacy_pass(rows[i], tools[i]);
  return tools;
}

std::optional<ToolDefinition> build_tool(std::string_view name, const std::vector<std::string>& entity_types) {
  auto rows = tool_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name != name) continue;
    CatalogueContext ctx{entity_types, output_properties()};
    ToolDefinition t = build_row(rows[i], ctx);
    // The same position test as in all_tools; a change to one must be made in the other.
    if (i < FIRST_PASS_ROWS) changing_pass(rows[i], t);
    privacy_pass(rows[i], t);
    return t;
  }
  return std::nullopt;
}

// OrderedJson keeps insertion order, so the order of these assignments is the order of the output.
OrderedJson to_json(const ToolDefinition& tool) {
  OrderedJson a = OrderedJson::object();
  a["title"] = tool.annotations.title;
  a["readOnlyHint"] = tool.annotations.readOnlyHint;
  a["destructiveHint"] = tool.annotations.destructiveHint;
  a["idempotentHint"] = tool.annotations.idempotentHint;
  a["openWorldHint"] = tool.annotations.openWorldHint;
  OrderedJson t = OrderedJson::object();
  t["name"] = tool.name;
  t["title"] = tool.title;
  t["description"] = tool.description;
  t["inputSchema"] = OrderedJson(*tool.inputSchema);
  t["annotations"] = std::move(a);
  return t;
}

}  // namespace zanfo::mcp::tools
