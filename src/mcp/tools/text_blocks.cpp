// Catalogue entries of the tools that move or reflow one text block.
#include <fmt/format.h>

#include "mcp/tools/families.h"

namespace zanfo::mcp::tools {

namespace {
Json number(const char* description) { return Json::object({{"description", description}, {"type", "number"}}); }
Json page_property() {
  return Json::object({{"description", "Page number, 1-based."}, {"minimum", 1}, {"type", "integer"}});
}
}  // namespace

ToolContent pdf_move_text_block_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["dx"] = number("Points to the right (negative: left).");
  props["dy"] = number("Points down (negative: up).");
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  props["page"] = page_property();
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["rect"] = rect_property("Box of the block, from pdf_text_blocks");
  props["x"] = number("New left edge, instead of dx/dy.");
  props["y"] = number("New top edge, instead of dx/dy.");
  return {fmt::format("Moves one text block of a page, like dragging it in the editor: by dx/dy (points, right and "
                      "down) or to a new top-left corner x/y, not both. The text keeps its font and line breaks; the "
                      "block stays inside the page. The block is the one whose characters have their centre inside "
                      "rect (take it from pdf_text_blocks). If it cannot be moved nothing is written and the answer "
                      "says why. {} {}",
                      COORDINATES_NOTE, OUTPUT_NOTE),
          object_schema(std::move(props), {"path", "page", "rect", "output_path"})};
}

ToolContent pdf_layout_text_block_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["font_size"] = Json::object({{"default", "keep"}, {"enum", Json::array({"keep", "fit"})}, {"type", "string"}});
  props["height"] = Json::object({{"description", "New height in points."}, {"exclusiveMinimum", 0}, {"type", "number"}});
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  props["page"] = page_property();
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["rect"] = rect_property("Box of the block, from pdf_text_blocks");
  props["width"] = Json::object({{"description", "New width in points."}, {"exclusiveMinimum", 0}, {"type", "number"}});
  return {fmt::format("Reflows one text block of a page into a new box, like resizing it in the editor: lines become "
                      "paragraphs where the break was automatic and the text wraps, left-aligned. With width the "
                      "height follows; with height alone the narrowest width that fits; with both and font_size "
                      "\"fit\" the text scales down to fit (never below 4 pt), with \"keep\" it wraps at the width "
                      "and overflow says if it is taller. The block is the one whose characters have their centre "
                      "inside rect (from pdf_text_blocks). If it cannot be changed nothing is written and the answer "
                      "says why. {} {}",
                      COORDINATES_NOTE, OUTPUT_NOTE),
          object_schema(std::move(props), {"path", "page", "rect", "output_path"})};
}

}  // namespace zanfo::mcp::tools
