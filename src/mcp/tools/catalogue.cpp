#include "mcp/tools/catalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "mcp/tools/entries.h"

namespace zanfo::mcp::tools {

const std::array<std::string_view, 18> CHANGING_TOOLS = {
    "pdf_annotate",         "pdf_edit_pages",        "pdf_watermark",       "pdf_edit_text",
    "pdf_fill_form",        "pdf_reply_comment",     "pdf_ocr",             "pdf_redact",
    "pdf_move_text_block",  "pdf_layout_text_block", "pdf_mark_entities",   "pdf_mark_occurrence",
    "pdf_dismiss_entities", "pdf_add_area",          "pdf_update_area",     "pdf_remove_marks",
    "pdf_apply_redaction",  "pdf_anonymize"};

const std::array<std::string_view, 6> MARKING_TOOLS = {"pdf_mark_entities",    "pdf_mark_occurrence",
                                                       "pdf_dismiss_entities", "pdf_add_area",
                                                       "pdf_update_area",      "pdf_remove_marks"};

const std::array<std::string_view, 8> CONTENT_READING_TOOLS = {"pdf_get_text",  "pdf_text_blocks", "pdf_render_page",
                                                               "pdf_render_pages", "pdf_to_md",   "pdf_to_docx",
                                                               "pdf_get_form",  "pdf_get_comments"};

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

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// One row of the catalogue: the tool's identity and the builder of its entry.
struct Row {
  std::string_view name;
  std::string_view title;
  Hints hints;
  EntryBuilder build;
};

// Catalogue order. Groups: 1-12, 13-26, 27-36, then 37 (pdf_anonymize),
// then 38 (pdf_show) and 39-40, built after the first pass.
const std::array<Row, 40> ROWS = {{
    {"pdf_info", "PDF information", Hints::Reading, pdf_info_entry},
    {"pdf_get_text", "PDF text", Hints::Reading, pdf_get_text_entry},
    {"pdf_render_page", "Render PDF page", Hints::Reading, pdf_render_page_entry},
    {"pdf_merge", "Merge PDFs", Hints::Changing, pdf_merge_entry},
    {"pdf_edit_pages", "Edit PDF pages", Hints::Changing, pdf_edit_pages_entry},
    {"pdf_annotate", "Annotate PDF", Hints::Changing, pdf_annotate_entry},
    {"pdf_watermark", "Watermark PDF", Hints::Changing, pdf_watermark_entry},
    {"pdf_edit_text", "Edit PDF text", Hints::Changing, pdf_edit_text_entry},
    {"pdf_ocr", "OCR PDF", Hints::Changing, pdf_ocr_entry},
    {"pdf_to_docx", "PDF to Word", Hints::Changing, pdf_to_docx_entry},
    {"pdf_to_md", "PDF to Markdown", Hints::Changing, pdf_to_md_entry},
    {"pdf_extract_roi_xlsx", "Region to Excel", Hints::Changing, pdf_extract_roi_xlsx_entry},
    {"pdf_get_form", "Read PDF form", Hints::Reading, pdf_get_form_entry},
    {"pdf_fill_form", "Fill PDF form", Hints::Changing, pdf_fill_form_entry},
    {"pdf_render_pages", "PDF thumbnails", Hints::Reading, pdf_render_pages_entry},
    {"pdf_get_comments", "Read PDF comments", Hints::Reading, pdf_get_comments_entry},
    {"pdf_reply_comment", "Reply to PDF comment", Hints::Changing, pdf_reply_comment_entry},
    {"pdf_split", "Split PDF", Hints::Changing, pdf_split_entry},
    {"images_to_pdf", "Images to PDF", Hints::Changing, images_to_pdf_entry},
    {"pdf_compress", "Compress PDF", Hints::Changing, pdf_compress_entry},
    {"pdf_redact", "Redact PDF", Hints::Changing, pdf_redact_entry},
    {"pdf_entity_types", "Sensitive data types", Hints::Reading, pdf_entity_types_entry},
    {"pdf_detect_entities", "Detect sensitive data", Hints::Reading, pdf_detect_entities_entry},
    {"pdf_text_blocks", "PDF text blocks", Hints::Reading, pdf_text_blocks_entry},
    {"pdf_move_text_block", "Move PDF text block", Hints::Changing, pdf_move_text_block_entry},
    {"pdf_layout_text_block", "Reflow PDF text block", Hints::Changing, pdf_layout_text_block_entry},
    {"pdf_entities", "Entities panel", Hints::Reading, pdf_entities_entry},
    {"pdf_mark_entities", "Mark entities for anonymization", Hints::Changing, pdf_mark_entities_entry},
    {"pdf_mark_occurrence", "Mark one occurrence", Hints::Changing, pdf_mark_occurrence_entry},
    {"pdf_dismiss_entities", "Dismiss entities", Hints::Changing, pdf_dismiss_entities_entry},
    {"pdf_add_area", "Add area to anonymize", Hints::Changing, pdf_add_area_entry},
    {"pdf_update_area", "Move or resize an area", Hints::Changing, pdf_update_area_entry},
    {"pdf_remove_marks", "Remove manual choices", Hints::Changing, pdf_remove_marks_entry},
    {"pdf_find_text", "Find text", Hints::Reading, pdf_find_text_entry},
    {"pdf_apply_redaction", "Apply anonymization", Hints::Changing, pdf_apply_redaction_entry},
    {"pdf_entity_model", "Local AI model for entities", Hints::Changing, pdf_entity_model_entry},
    {"pdf_anonymize", "Anonymize PDF", Hints::Changing, pdf_anonymize_entry},
    {"pdf_show", "Show PDF in Zanfo", Hints::Showing, pdf_show_entry},
    {"pdf_current_document", "Current document in Zanfo", Hints::Reading, pdf_current_document_entry},
    {"pdf_duplicate_current", "Duplicate current document", Hints::Changing, pdf_duplicate_current_entry},
}};

// Rows 1-37 come before the first pass; 38-40 after it.
constexpr std::size_t FIRST_PASS_ROWS = 37;

ToolDefinition build_row(const Row& row, const CatalogueContext& ctx) {
  ToolContent content = row.build(ctx);
  return make_tool(row.name, std::string(row.title), std::move(content.description), std::move(content.schema),
                   row.hints);
}

Json show_property() {
  Json p = Json::object();
  p["default"] = false;
  p["description"] =
      "Make the change in an Zanfo window on a working copy, where the user sees it and can undo it (see pdf_show).";
  p["type"] = "boolean";
  return p;
}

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

void changing_pass(ToolDefinition& tool) {
  if (!is_changing_tool(tool.name)) return;
  std::string_view note = is_marking_tool(tool.name) ? MARKS_SHOW_NOTE : CHANGE_SHOW_NOTE;
  Json schema = *tool.inputSchema;
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    (*props)["show"] = show_property();
    (*props)["based_on"] = based_on_property();
  }
  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    Json kept = Json::array();
    for (auto& r : *required)
      if (!(r.is_string() && r.get_ref<const std::string&>() == "output_path")) kept.push_back(r);
    *required = std::move(kept);
  }
  tool.description = fmt::format("{} {}", tool.description, note);
  tool.inputSchema = std::make_shared<const Json>(std::move(schema));
}

}  // namespace

bool is_changing_tool(std::string_view name) { return in_table(CHANGING_TOOLS, name); }
bool is_marking_tool(std::string_view name) { return in_table(MARKING_TOOLS, name); }
bool is_content_reading_tool(std::string_view name) { return in_table(CONTENT_READING_TOOLS, name); }

ToolDefinition make_tool(std::string_view name, std::string title, std::string description, Json schema,
                         Hints hints) {
  if (!schema.is_object()) {
    std::fputs("internal error: entered unreachable code: schema JSON non oggetto\n", stderr);
    std::abort();
  }
  ToolDefinition t;
  t.name = std::string(name);
  t.annotations.title = title;
  t.title = std::move(title);
  t.description = std::move(description);
  t.inputSchema = std::make_shared<const Json>(std::move(schema));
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

std::vector<ToolDefinition> all_tools(const std::vector<std::string>& entity_types) {
  CatalogueContext ctx{entity_types, output_properties()};
  std::vector<ToolDefinition> tools;
  tools.reserve(ROWS.size());
  for (std::size_t i = 0; i < FIRST_PASS_ROWS; ++i) tools.push_back(build_row(ROWS[i], ctx));
  for (auto& t : tools) changing_pass(t);
  for (std::size_t i = FIRST_PASS_ROWS; i < ROWS.size(); ++i) tools.push_back(build_row(ROWS[i], ctx));
  for (auto& t : tools)
    if (is_content_reading_tool(t.name)) t.description = fmt::format("{} {}", t.description, PRIVACY_NOTE);
  return tools;
}

std::optional<ToolDefinition> build_tool(std::string_view name, const std::vector<std::string>& entity_types) {
  for (std::size_t i = 0; i < ROWS.size(); ++i) {
    if (ROWS[i].name != name) continue;
    CatalogueContext ctx{entity_types, output_properties()};
    ToolDefinition t = build_row(ROWS[i], ctx);
    if (i < FIRST_PASS_ROWS) changing_pass(t);
    if (is_content_reading_tool(t.name)) t.description = fmt::format("{} {}", t.description, PRIVACY_NOTE);
    return t;
  }
  return std::nullopt;
}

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

const std::vector<std::string_view>& catalogue_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& r : ROWS) out.push_back(r.name);
    return out;
  }();
  return names;
}

}  // namespace zanfo::mcp::tools
