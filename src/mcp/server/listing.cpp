/*
 * Maps tool names to editor operations and uses that table to decide which catalogue tools a
 * client is offered. A listing builds the definitions with the caller's entity types, looks each
 * name up, and keeps or drops it by the operations the editor reports. Looking up a single
 * definition bypasses this filter, so finding a tool does not mean it is currently listed.
 */
#include "mcp/server/listing.h"

#include <algorithm>

namespace zanfo::mcp::server {

// The row count is repeated in the header's extern declaration, so change both together. Too few
// rows would still compile, leaving blank ones that match an empty tool name.
const std::array<ToolOperation, 36> TOOL_OPERATIONS = {{
    {"pdf_info", "info"},
    {"pdf_get_text", "getText"},
    {"pdf_render_page", "renderPage"},
    {"pdf_merge", "merge"},
    {"pdf_edit_pages", "editPages"},
    {"pdf_annotate", "annotate"},
    {"pdf_watermark", "watermark"},
    {"pdf_edit_text", "editText"},
    {"pdf_ocr", "ocr"},
    {"pdf_to_docx", "toDocx"},
    {"pdf_to_md", "toMarkdown"},
    {"pdf_extract_roi_xlsx", "extractTable"},
    {"pdf_get_form", "getForm"},
    {"pdf_fill_form", "fillForm"},
    {"pdf_render_pages", "renderPages"},
    {"pdf_get_comments", "getComments"},
    {"pdf_reply_comment", "replyComment"},
    {"pdf_split", "split"},
    {"images_to_pdf", "imagesToPdf"},
    {"pdf_compress", "compress"},
    {"pdf_redact", "redact"},
    {"pdf_entity_types", "entityTypes"},
    {"pdf_detect_entities", "detectEntities"},
    {"pdf_text_blocks", "textBlocks"},
    {"pdf_move_text_block", "moveTextBlock"},
    {"pdf_layout_text_block", "layoutTextBlock"},
    {"pdf_entities", "entities"},
    {"pdf_mark_entities", "markEntities"},
    {"pdf_mark_occurrence", "markOccurrence"},
    {"pdf_dismiss_entities", "dismissEntities"},
    {"pdf_add_area", "addArea"},
    {"pdf_update_area", "updateArea"},
    {"pdf_remove_marks", "removeMarks"},
    {"pdf_find_text", "findText"},
    {"pdf_apply_redaction", "applyRedaction"},
    {"pdf_entity_model", "entityModel"},
}};

const std::array<std::string_view, 3> ANONYMIZE_OPERATIONS = {"detectEntities", "markEntities", "applyRedaction"};

// The result views a string literal from the table, so it stays valid after the argument is gone.
std::optional<std::string_view> tool_operation(std::string_view tool) {
  for (const auto& row : TOOL_OPERATIONS)
    if (row.tool == tool) return row.operation;
  return std::nullopt;
}

std::vector<tools::ToolDefinition> list_tools(const std::optional<std::vector<std::string>>& operations,
                                              const std::vector<std::string>& entity_types) {
  // Dereferences the optional unchecked, so call it only where operations is known to be present.
  auto offered = [&](std::string_view op) {
    return std::find(operations->begin(), operations->end(), op) != operations->end();
  };
  std::vector<tools::ToolDefinition> kept;
  for (auto& tool : tools::all_tools(entity_types)) {
    // A tool with no row stays unless it is pdf_anonymize, which needs all three of its
    // operations: with detectEntities and markEntities alone it is dropped, while
    // pdf_detect_entities and pdf_mark_entities stay.
    bool keep = true;
    if (operations) {
      if (auto op = tool_operation(tool.name))
        keep = offered(*op);
      else if (tool.name == "pdf_anonymize")
        keep = std::all_of(ANONYMIZE_OPERATIONS.begin(), ANONYMIZE_OPERATIONS.end(), offered);
    }
    if (keep) kept.push_back(std::move(tool));
  }
  return kept;
}

std::optional<tools::ToolDefinition> find_tool(std::string_view name) {
  // The same definition all_tools({}) holds under that name, without
  // building the thirty-nine others.
  return tools::build_tool(name, {});
}

}  // namespace zanfo::mcp::server
