#pragma once
// What each family file of mcp/tools/ offers the registry: the builders of
// its tools' catalogue entries (the description before the assembly passes,
// and the input schema) and its tools' handlers.

#include <string>
#include <vector>

#include "mcp/server/results.h"
#include "mcp/server/state.h"
#include "mcp/server/tool_call.h"
#include "mcp/tools/schema.h"
#include "util/json.h"

namespace zanfo::mcp::tools {

// What the builders of one catalogue share.
struct CatalogueContext {
  const std::vector<std::string>& entity_types;
  OutputProperties output;
};

struct ToolContent {
  std::string description;
  Json schema;
};

using EntryBuilder = ToolContent (*)(const CatalogueContext&);

// One tool's handler: reads its arguments, runs its editor operations
// (server::run_editor), builds the result. Handlers are declared with this
// function type: `ToolHandlerFn pdf_info;`.
using ToolHandlerFn = server::ToolOutcome(server::McpServer& server, server::ToolCall& call,
                                          const server::RequestContext& ctx, const Json& args);
using ToolHandler = ToolHandlerFn*;

// Reading and rendering tools.
ToolContent pdf_info_entry(const CatalogueContext&);
ToolContent pdf_get_text_entry(const CatalogueContext&);
ToolContent pdf_render_page_entry(const CatalogueContext&);
ToolContent pdf_render_pages_entry(const CatalogueContext&);
ToolContent pdf_text_blocks_entry(const CatalogueContext&);
ToolContent pdf_find_text_entry(const CatalogueContext&);
ToolHandlerFn pdf_info;
ToolHandlerFn pdf_get_text;
ToolHandlerFn pdf_render_page;
ToolHandlerFn pdf_render_pages;
ToolHandlerFn pdf_text_blocks;

// Live-window tools.
ToolContent pdf_show_entry(const CatalogueContext&);
ToolContent pdf_current_document_entry(const CatalogueContext&);
ToolContent pdf_duplicate_current_entry(const CatalogueContext&);
ToolHandlerFn pdf_show;
ToolHandlerFn pdf_current_document;
ToolHandlerFn pdf_duplicate_current;

// Form tools.
ToolContent pdf_get_form_entry(const CatalogueContext&);
ToolContent pdf_fill_form_entry(const CatalogueContext&);
ToolHandlerFn pdf_get_form;
ToolHandlerFn pdf_fill_form;

// Conversion tools.
ToolContent pdf_ocr_entry(const CatalogueContext&);
ToolContent pdf_to_docx_entry(const CatalogueContext&);
ToolContent pdf_to_md_entry(const CatalogueContext&);
ToolContent pdf_extract_roi_xlsx_entry(const CatalogueContext&);
ToolHandlerFn pdf_ocr;
ToolHandlerFn pdf_to_docx;
ToolHandlerFn pdf_to_md;
ToolHandlerFn pdf_extract_roi_xlsx;

// Page and file tools.
ToolContent pdf_merge_entry(const CatalogueContext&);
ToolContent pdf_edit_pages_entry(const CatalogueContext&);
ToolContent pdf_split_entry(const CatalogueContext&);
ToolContent images_to_pdf_entry(const CatalogueContext&);
ToolContent pdf_compress_entry(const CatalogueContext&);
ToolHandlerFn pdf_merge;
ToolHandlerFn pdf_edit_pages;
ToolHandlerFn pdf_split;
ToolHandlerFn images_to_pdf;
ToolHandlerFn pdf_compress;

// Entity review tools.
ToolContent pdf_mark_entities_entry(const CatalogueContext&);
ToolContent pdf_mark_occurrence_entry(const CatalogueContext&);
ToolContent pdf_dismiss_entities_entry(const CatalogueContext&);
ToolContent pdf_add_area_entry(const CatalogueContext&);
ToolContent pdf_update_area_entry(const CatalogueContext&);
ToolContent pdf_remove_marks_entry(const CatalogueContext&);
ToolHandlerFn pdf_mark_entities;
ToolHandlerFn pdf_mark_occurrence;
ToolHandlerFn pdf_dismiss_entities;
ToolHandlerFn pdf_add_area;
ToolHandlerFn pdf_update_area;
ToolHandlerFn pdf_remove_marks;
// The text search (its entry is with the reading tools).
ToolHandlerFn pdf_find_text;

// Annotation, watermark and text replacement tools.
ToolContent pdf_annotate_entry(const CatalogueContext&);
ToolContent pdf_watermark_entry(const CatalogueContext&);
ToolContent pdf_edit_text_entry(const CatalogueContext&);
ToolHandlerFn pdf_annotate;
ToolHandlerFn pdf_watermark;
ToolHandlerFn pdf_edit_text;

// Text block tools.
ToolContent pdf_move_text_block_entry(const CatalogueContext&);
ToolContent pdf_layout_text_block_entry(const CatalogueContext&);
ToolHandlerFn pdf_move_text_block;
ToolHandlerFn pdf_layout_text_block;

// Redaction and sensitive-data tools.
ToolContent pdf_redact_entry(const CatalogueContext&);
ToolContent pdf_entity_types_entry(const CatalogueContext&);
ToolContent pdf_detect_entities_entry(const CatalogueContext&);
ToolContent pdf_entities_entry(const CatalogueContext&);
ToolContent pdf_apply_redaction_entry(const CatalogueContext&);
ToolContent pdf_entity_model_entry(const CatalogueContext&);
ToolContent pdf_anonymize_entry(const CatalogueContext&);
ToolHandlerFn pdf_redact;
ToolHandlerFn pdf_entity_types;
ToolHandlerFn pdf_detect_entities;
ToolHandlerFn pdf_entities;
ToolHandlerFn pdf_apply_redaction;
ToolHandlerFn pdf_entity_model;
ToolHandlerFn pdf_anonymize;

// Comment tools.
ToolContent pdf_get_comments_entry(const CatalogueContext&);
ToolContent pdf_reply_comment_entry(const CatalogueContext&);
ToolHandlerFn pdf_get_comments;
ToolHandlerFn pdf_reply_comment;

}  // namespace zanfo::mcp::tools
