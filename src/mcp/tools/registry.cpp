/*
 * Holds the table that ties each tool name to its title, hints, flags, catalogue function and
 * handler, and looks rows up by name. A catalogue builder can walk the span in order, while a call
 * by name goes through find_tool_row, which scans the same span, so both views come from one list.
 * The table is constant and built at compile time; there is no registration step and no order of
 * calls to respect.
 */
#include "mcp/tools/registry.h"

#include <array>

namespace zanfo::mcp::tools {

// To add a tool, put its row at the right place and raise the array size with it: too many rows do
// not compile, while too few leave blank rows at the end that callers would still visit. Hints and
// flags are set separately, so one cannot be derived from the other: pdf_merge is Changing with
// NO_FLAGS, and pdf_to_docx is Changing with READS_CONTENT. MARKS appears only together with
// CHANGES, on the tools that edit marks and not on pdf_apply_redaction.
std::span<const ToolRow> tool_rows() {
  // Catalogue order. Groups: 1-12, 13-26, 27-36, then 37 (pdf_anonymize),
  // then 38 (pdf_show) and 39-40, built after the first assembly pass.
  static constexpr std::array<ToolRow, 40> ROWS = {{
      {"pdf_info", "PDF information", Hints::Reading, NO_FLAGS, pdf_info_entry, pdf_info},
      {"pdf_get_text", "PDF text", Hints::Reading, READS_CONTENT, pdf_get_text_entry, pdf_get_text},
      {"pdf_render_page", "Render PDF page", Hints::Reading, READS_CONTENT, pdf_render_page_entry, pdf_render_page},
      {"pdf_merge", "Merge PDFs", Hints::Changing, NO_FLAGS, pdf_merge_entry, pdf_merge},
      {"pdf_edit_pages", "Edit PDF pages", Hints::Changing, CHANGES, pdf_edit_pages_entry, pdf_edit_pages},
      {"pdf_annotate", "Annotate PDF", Hints::Changing, CHANGES, pdf_annotate_entry, pdf_annotate},
      {"pdf_watermark", "Watermark PDF", Hints::Changing, CHANGES, pdf_watermark_entry, pdf_watermark},
      {"pdf_edit_text", "Edit PDF text", Hints::Changing, CHANGES, pdf_edit_text_entry, pdf_edit_text},
      {"pdf_ocr", "OCR PDF", Hints::Changing, CHANGES, pdf_ocr_entry, pdf_ocr},
      {"pdf_to_docx", "PDF to Word", Hints::Changing, READS_CONTENT, pdf_to_docx_entry, pdf_to_docx},
      {"pdf_to_md", "PDF to Markdown", Hints::Changing, READS_CONTENT, pdf_to_md_entry, pdf_to_md},
      {"pdf_extract_roi_xlsx", "Region to Excel", Hints::Changing, NO_FLAGS, pdf_extract_roi_xlsx_entry, pdf_extract_roi_xlsx},
      {"pdf_get_form", "Read PDF form", Hints::Reading, READS_CONTENT, pdf_get_form_entry, pdf_get_form},
      {"pdf_fill_form", "Fill PDF form", Hints::Changing, CHANGES, pdf_fill_form_entry, pdf_fill_form},
      {"pdf_render_pages", "PDF thumbnails", Hints::Reading, READS_CONTENT, pdf_render_pages_entry, pdf_render_pages},
      {"pdf_get_comments", "Read PDF comments", Hints::Reading, READS_CONTENT, pdf_get_comments_entry, pdf_get_comments},
      {"pdf_reply_comment", "Reply to PDF comment", Hints::Changing, CHANGES, pdf_reply_comment_entry, pdf_reply_comment},
      {"pdf_split", "Split PDF", Hints::Changing, NO_FLAGS, pdf_split_entry, pdf_split},
      {"images_to_pdf", "Images to PDF", Hints::Changing, NO_FLAGS, images_to_pdf_entry, images_to_pdf},
      {"pdf_compress", "Compress PDF", Hints::Changing, NO_FLAGS, pdf_compress_entry, pdf_compress},
      {"pdf_redact", "Redact PDF", Hints::Changing, CHANGES, pdf_redact_entry, pdf_redact},
      {"pdf_entity_types", "Sensitive data types", Hints::Reading, NO_FLAGS, pdf_entity_types_entry, pdf_entity_types},
      {"pdf_detect_entities", "Detect sensitive data", Hints::Reading, NO_FLAGS, pdf_detect_entities_entry, pdf_detect_entities},
      {"pdf_text_blocks", "PDF text blocks", Hints::Reading, READS_CONTENT, pdf_text_blocks_entry, pdf_text_blocks},
      {"pdf_move_text_block", "Move PDF text block", Hints::Changing, CHANGES, pdf_move_text_block_entry, pdf_move_text_block},
      {"pdf_layout_text_block", "Reflow PDF text block", Hints::Changing, CHANGES, pdf_layout_text_block_entry, pdf_layout_text_block},
      {"pdf_entities", "Entities panel", Hints::Reading, NO_FLAGS, pdf_entities_entry, pdf_entities},
      {"pdf_mark_entities", "Mark entities for anonymization", Hints::Changing, CHANGES | MARKS, pdf_mark_entities_entry, pdf_mark_entities},
      {"pdf_mark_occurrence", "Mark one occurrence", Hints::Changing, CHANGES | MARKS, pdf_mark_occurrence_entry, pdf_mark_occurrence},
      {"pdf_dismiss_entities", "Dismiss entities", Hints::Changing, CHANGES | MARKS, pdf_dismiss_entities_entry, pdf_dismiss_entities},
      {"pdf_add_area", "Add area to anonymize", Hints::Changing, CHANGES | MARKS, pdf_add_area_entry, pdf_add_area},
      {"pdf_update_area", "Move or resize an area", Hints::Changing, CHANGES | MARKS, pdf_update_area_entry, pdf_update_area},
      {"pdf_remove_marks", "Remove manual choices", Hints::Changing, CHANGES | MARKS, pdf_remove_marks_entry, pdf_remove_marks},
      {"pdf_find_text", "Find text", Hints::Reading, NO_FLAGS, pdf_find_text_entry, pdf_find_text},
      {"pdf_apply_redaction", "Apply anonymization", Hints::Changing, CHANGES, pdf_apply_redaction_entry, pdf_apply_redaction},
      {"pdf_entity_model", "Local AI model for entities", Hints::Changing, NO_FLAGS, pdf_entity_model_entry, pdf_entity_model},
      {"pdf_anonymize", "Anonymize PDF", Hints::Changing, CHANGES, pdf_anonymize_entry, pdf_anonymize},
      {"pdf_show", "Show PDF in Zanfo", Hints::Showing, NO_FLAGS, pdf_show_entry, pdf_show},
      {"pdf_current_document", "Current document in Zanfo", Hints::Reading, NO_FLAGS, pdf_current_document_entry, pdf_current_document},
      {"pdf_duplicate_current", "Duplicate current document", Hints::Changing, NO_FLAGS, pdf_duplicate_current_entry, pdf_duplicate_current},
  }};
  // The span owns nothing. It stays valid for the whole run because the array is static; with a
  // plain local array it would dangle as soon as the function returned.
  return ROWS;
}

// The match is exact and case-sensitive, so "pdf_ocr" finds its row and "PDF_OCR" does not. The
// pointer leads into the static table: callers may keep it and must not free it.
const ToolRow* find_tool_row(std::string_view name) {
  // The loop variable has to be a reference, since its address is returned; a copy would be gone
  // by then. Names must be unique, because the first match wins and a later row with the same name
  // could never be found here.
  for (const auto& row : tool_rows())
    if (row.name == name) return &row;
  // An unknown or empty name ends here, so callers have to test for null before using the row.
  return nullptr;
}

}  // namespace zanfo::mcp::tools
