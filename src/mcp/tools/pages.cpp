// Catalogue entries of the tools that make new PDF files or rearrange pages.
#include <fmt/format.h>

#include "mcp/tools/families.h"

namespace zanfo::mcp::tools {

namespace {
Json const_property(const char* value) { return Json::object({{"const", value}}); }
Json strings_with_item_description(const char* description) {
  return Json::object({{"items", Json::object({{"description", description}, {"type", "string"}})},
                       {"minItems", 1},
                       {"type", "array"}});
}
Json operation(Json props, std::vector<std::string> required) { return object_schema(std::move(props), std::move(required)); }
}  // namespace

ToolContent pdf_merge_entry(const CatalogueContext& ctx) {
  Json entry_props = Json::object();
  entry_props["pages"] = pages_property();
  entry_props["password"] = password_property();
  entry_props["path"] = path_property("a PDF");
  Json props = Json::object();
  props["inputs"] = Json::object(
      {{"items", object_schema(std::move(entry_props), {"path"})}, {"minItems", 1}, {"type", "array"}});
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  return {fmt::format("Merges several PDFs (or some of their pages) into a new PDF, in the given order; bookmarks are "
                      "kept when possible. {}",
                      OUTPUT_NOTE),
          object_schema(std::move(props), {"inputs", "output_path"})};
}

ToolContent pdf_edit_pages_entry(const CatalogueContext& ctx) {
  Json remove = Json::object();
  remove["op"] = const_property("remove");
  remove["pages"] = pages_property();
  Json rotate = Json::object();
  rotate["degrees"] = Json::object({{"enum", Json::array({90, 180, 270, -90, -180, -270})}, {"type", "integer"}});
  rotate["op"] = const_property("rotate");
  rotate["pages"] = pages_property();
  Json move = Json::object();
  move["op"] = const_property("move");
  move["pages"] = pages_property();
  move["to"] = Json::object(
      {{"description", "New position of the first moved page, 1-based."}, {"minimum", 1}, {"type", "integer"}});
  Json insert = Json::object();
  insert["at"] = Json::object({{"description", "Position of the first new page, 1-based; page count + 1 appends."},
                               {"minimum", 1},
                               {"type", "integer"}});
  insert["fit"] = Json::object(
      {{"default", "page"},
       {"description",
        "page: fit the image to the document page size, oriented automatically. image: page as large as the image."},
       {"enum", Json::array({"page", "image"})},
       {"type", "string"}});
  insert["images"] = strings_with_item_description("Absolute path of a JPEG, PNG, WebP, GIF, BMP or TIFF image.");
  insert["op"] = const_property("insert_images");

  Json one_of = Json::array({operation(std::move(remove), {"op", "pages"}),
                             operation(std::move(rotate), {"op", "pages", "degrees"}),
                             operation(std::move(move), {"op", "pages", "to"}),
                             operation(std::move(insert), {"op", "images", "at"})});
  Json props = Json::object();
  props["operations"] =
      Json::object({{"items", Json::object({{"oneOf", std::move(one_of)}})}, {"minItems", 1}, {"type", "array"}});
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  return {fmt::format("Applies page operations in order and atomically (all or nothing): remove, rotate (multiples of "
                      "90 degrees, clockwise), move, insert images as new pages. The page numbers of each operation "
                      "refer to the document as it is after the previous operations. {}",
                      OUTPUT_NOTE),
          object_schema(std::move(props), {"path", "operations", "output_path"})};
}

ToolContent pdf_split_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["name"] = Json::object({{"description", "Base name of the parts, without extension."}, {"type", "string"}});
  props["output_dir"] =
      Json::object({{"description", "Absolute path of the folder where the parts are written."}, {"type", "string"}});
  props["overwrite"] = ctx.output.overwrite;
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["ranges"] = strings_with_item_description("One range, 1-based: \"3\", \"1-3\" or \"8-\" (to the end).");
  return {"Splits a PDF into one file per page range, each with the bookmarks of its pages. The parts are written in "
          "output_dir as <name>-<first>-<last>.pdf (name defaults to the input file name). Never modifies the input; "
          "existing files are replaced only with overwrite. Paths must be absolute and inside the authorized folders.",
          object_schema(std::move(props), {"path", "ranges", "output_dir"})};
}

ToolContent images_to_pdf_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["fit"] = Json::object({{"default", "page"}, {"enum", Json::array({"page", "image"})}, {"type", "string"}});
  props["images"] = strings_with_item_description("Absolute path of a PNG or JPEG image.");
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  return {fmt::format("Creates a new PDF with one page per image (PNG or JPEG), in order. fit page: pages of one "
                      "standard size, image fitted and oriented; fit image: each page as large as its image at 96 "
                      "dpi. {}",
                      OUTPUT_NOTE),
          object_schema(std::move(props), {"images", "output_path"})};
}

ToolContent pdf_compress_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  props["password"] = password_property();
  props["path"] = path_property("the PDF");
  props["profile"] = Json::object({{"default", "balanced"},
                                   {"enum", Json::array({"lossless", "balanced", "aggressive"})},
                                   {"type", "string"}});
  return {fmt::format("Reduces the size of a PDF on this device (the tools are downloaded the first time, then it "
                      "works offline). Profiles: lossless, balanced (default), aggressive. A protected PDF comes out "
                      "without encryption. {}",
                      OUTPUT_NOTE),
          object_schema(std::move(props), {"path", "output_path"})};
}

}  // namespace zanfo::mcp::tools
