// Catalogue entries of the tools that act on a window of the desktop program.
#include "mcp/tools/families.h"

namespace zanfo::mcp::tools {

ToolContent pdf_show_entry(const CatalogueContext&) {
  Json props = Json::object();
  props["page"] = Json::object({{"description", "Page to show, 1-based."}, {"minimum", 1}, {"type", "integer"}});
  props["path"] = path_property("the PDF (an original or a working copy)");
  return {"Opens a PDF in an Zanfo window so that the user can watch your changes. The first time it creates a "
          "working copy next to the file (\"<name> (Zanfo).pdf\"; the original is never modified) and opens it; "
          "afterwards it brings the window of that copy to the front. Then change the working copy with show: true "
          "(or by passing its path) in pdf_annotate, pdf_edit_pages, pdf_watermark, pdf_edit_text, pdf_fill_form, "
          "pdf_reply_comment, pdf_ocr, pdf_redact, pdf_mark_entities, pdf_apply_redaction and pdf_anonymize: each "
          "change is an undoable step in that window and is saved to the working copy. page scrolls to that page. "
          "Zanfo Veverid opens if it is not running.",
          object_schema(std::move(props), {"path"})};
}

ToolContent pdf_current_document_entry(const CatalogueContext&) {
  return {"Tells which document is open in Zanfo (the one the user is looking at): its name and page count, never "
          "its folder. Use it when the user refers to the open, current or \"this\" document, then pass path "
          "\"current\" to the other tools: they work on that document as shown in Zanfo, unsaved changes included, "
          "in its window. Do not search folders for it.",
          object_schema(Json::object())};
}

ToolContent pdf_duplicate_current_entry(const CatalogueContext&) {
  Json props = Json::object();
  props["name"] = Json::object(
      {{"description",
        "File name for the copy, without folder; default: the document's name. A number is added if it exists."},
       {"type", "string"}});
  return {"Saves a copy of the document open in Zanfo, with its unsaved changes, into the Zanfo MCP folder "
          "(Documents\\Zanfo MCP, authorized for reading and writing) and returns its path. The open document is "
          "untouched. Use the copy with tools that make another file (merge, split, convert, compress) or to keep a "
          "snapshot.",
          object_schema(std::move(props))};
}

}  // namespace zanfo::mcp::tools
