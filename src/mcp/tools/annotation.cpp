// Catalogue entries of the tools that change what the pages show.
#include <fmt/format.h>

#include "mcp/tools/families.h"

namespace zanfo::mcp::tools {

namespace {
Json page_property() { return Json::object({{"minimum", 1}, {"type", "integer"}}); }
Json kind(const char* name) { return Json::object({{"const", name}}); }
Json described(const char* type, const char* description) {
  return Json::object({{"description", description}, {"type", type}});
}
Json plain(const char* type) { return Json::object({{"type", type}}); }
}  // namespace

ToolContent pdf_annotate_entry(const CatalogueContext& ctx) {
  Json highlight = Json::object();
  highlight["color"] = colour_property("#FFEB3B");
  highlight["comment"] = plain("string");
  highlight["page"] = page_property();
  highlight["rect"] = rect_property("Area whose text is highlighted (alternative to text)");
  highlight["style"] = Json::object({{"default", "highlight"},
                                     {"enum", Json::array({"highlight", "underline", "strikeout", "squiggly"})},
                                     {"type", "string"}});
  highlight["text"] = described("string", "Highlight every occurrence of this text on the page.");
  highlight["type"] = kind("highlight");

  Json note = Json::object();
  note["color"] = colour_property("#FFC107");
  note["page"] = page_property();
  note["text"] = plain("string");
  note["type"] = kind("note");
  note["x"] = plain("number");
  note["y"] = plain("number");

  Json text = Json::object();
  text["color"] = colour_property("#000000");
  text["font_size"] = Json::object({{"default", 12}, {"maximum", 144}, {"minimum", 4}, {"type", "number"}});
  text["page"] = page_property();
  text["rect"] = rect_property("Box of the text");
  text["text"] = plain("string");
  text["type"] = kind("text");

  Json stamp = Json::object();
  stamp["color"] = colour_property("#D32F2F");
  stamp["image_path"] = described("string", "Absolute path of a PNG or JPEG image (alternative to text).");
  stamp["opacity"] = Json::object(
      {{"default", 1}, {"description", "Image stamps only."}, {"maximum", 1}, {"minimum", 0}, {"type", "number"}});
  stamp["page"] = page_property();
  stamp["rect"] = rect_property("Box of the stamp");
  stamp["rotation"] = Json::object(
      {{"default", 0}, {"description", "Image stamps only: degrees, counter-clockwise."}, {"type", "number"}});
  stamp["text"] = described("string", "Text of the stamp (e.g. APPROVED).");
  stamp["type"] = kind("stamp");

  Json shape = Json::object();
  shape["color"] = colour_property("#D32F2F");
  shape["fill"] = Json::object({{"description", "Fill colour of a rectangle or ellipse; omit for none."},
                                {"pattern", "^#[0-9A-Fa-f]{6}$"},
                                {"type", "string"}});
  shape["page"] = page_property();
  Json pair = Json::object({{"items", plain("number")}, {"maxItems", 2}, {"minItems", 2}, {"type", "array"}});
  shape["points"] = Json::object(
      {{"description", "Points of a line or arrow (2 points) or of an ink stroke, as [x, y] pairs."},
       {"items", std::move(pair)},
       {"minItems", 2},
       {"type", "array"}});
  shape["rect"] = rect_property("Box of a rectangle or ellipse");
  shape["shape"] =
      Json::object({{"enum", Json::array({"rectangle", "ellipse", "line", "arrow", "ink"})}, {"type", "string"}});
  shape["type"] = kind("shape");
  shape["width"] = Json::object({{"default", 2}, {"maximum", 20}, {"minimum", 0.5}, {"type", "number"}});

  Json one_of = Json::array({object_schema(std::move(highlight), {"type", "page"}),
                             object_schema(std::move(note), {"type", "page", "x", "y", "text"}),
                             object_schema(std::move(text), {"type", "page", "rect", "text"}),
                             object_schema(std::move(stamp), {"type", "page", "rect"}),
                             object_schema(std::move(shape), {"type", "page", "shape"})});
  Json props = Json::object();
  props["annotations"] =
      Json::object({{"items", Json::object({{"oneOf", std::move(one_of)}})}, {"minItems", 1}, {"type", "array"}});
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  return {fmt::format("Adds annotations to a PDF: highlight (of a text or of an area), note (sticky note), text (free "
                      "text box), stamp (text or image) and shapes (rectangle, ellipse, line, arrow, ink). The result "
                      "reports the annotations that could not be added and why. {} {}",
                      COORDINATES_NOTE, OUTPUT_NOTE),
          object_schema(std::move(props), {"path", "annotations", "output_path"})};
}

ToolContent pdf_watermark_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["color"] = colour_property("#808080");
  props["font_size"] = Json::object({{"description", "Text size in points; default fits the page."},
                                     {"maximum", 400},
                                     {"minimum", 6},
                                     {"type", "number"}});
  props["image_path"] = described("string", "Absolute path of a PNG or JPEG image (alternative to text).");
  props["opacity"] = Json::object({{"default", 0.3}, {"maximum", 1}, {"minimum", 0.05}, {"type", "number"}});
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  props["pages"] = pages_property();
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["position"] = Json::object(
      {{"default", "center"},
       {"enum", Json::array({"center", "top-left", "top", "top-right", "left", "right", "bottom-left", "bottom",
                             "bottom-right"})},
       {"type", "string"}});
  props["rotation"] = Json::object({{"default", 45}, {"description", "Degrees, counter-clockwise."}, {"type", "number"}});
  props["text"] = described("string", "Watermark text (alternative to image_path).");
  return {fmt::format("Adds a text or image watermark to the page content (not an annotation). {}", OUTPUT_NOTE),
          object_schema(std::move(props), {"path", "output_path"})};
}

ToolContent pdf_edit_text_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["find"] = described("string", "find_replace: text to find.");
  props["match_case"] = Json::object({{"default", true}, {"type", "boolean"}});
  props["mode"] = Json::object({{"enum", Json::array({"find_replace", "bbox"})}, {"type", "string"}});
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  props["page"] = Json::object({{"description", "bbox: page number."}, {"minimum", 1}, {"type", "integer"}});
  props["pages"] = pages_property();
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["rect"] = rect_property("bbox: area of the text block to replace");
  props["replace"] = described("string", "find_replace: replacement text.");
  props["text"] = described("string", "bbox: new text of the block.");
  props["whole_word"] = Json::object({{"default", false}, {"type", "boolean"}});
  return {fmt::format("Changes the existing text of a PDF. mode find_replace replaces every occurrence of find (in "
                      "pages); mode bbox replaces the text block inside rect on page. Returns how many replacements "
                      "were made and which ones failed (e.g. a font without the needed characters). Scanned pages "
                      "cannot be edited. {} {}",
                      COORDINATES_NOTE, OUTPUT_NOTE),
          object_schema(std::move(props), {"path", "mode", "output_path"})};
}

}  // namespace zanfo::mcp::tools
