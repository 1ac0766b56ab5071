// Catalogue entries and handlers of the tools that change what the pages show.
#include <fmt/format.h>

#include "mcp/server/args.h"
#include "mcp/server/call.h"
#include "mcp/server/paths.h"
#include "mcp/tools/change_result.h"
#include "mcp/tools/families.h"
#include "mcp/tools/summaries.h"
#include "mcp/server/strings.h"

namespace zanfo::mcp::tools {

namespace {
Json page_property() { return Json::object({{"minimum", 1}, {"type", "integer"}}); }
// A "const" on the type field lets an annotation match one branch of the "oneOf" at most, since
// the branches' type names differ.
Json kind(const char* name) { return Json::object({{"const", name}}); }
Json described(const char* type, const char* description) {
  return Json::object({{"description", description}, {"type", type}});
}
Json plain(const char* type) { return Json::object({{"type", type}}); }
}  // namespace

// Builds one object schema per annotation kind and joins the five under "oneOf". The required
// lists name only the fields a kind needs in every case; the either-or rules, such as text or rect
// for a highlight, are left to annotation_fault, which must be kept in step with the kinds and
// shapes listed here.
ToolContent pdf_annotate_entry(const CatalogueContext& ctx) {
  Json highlight = Json::object();
  highlight["color"] = colour_property("#FFEB3B");
  highlight["comment"] = plain("string");
  highlight["page"] = page_property();
  highlight["rect"] = rect_property("Area whose text is highlighted (alternative to text)");
  highlight["style"] = Json::object({{"default", "highlight"},
                                     {"enum", Json::array({"highlight", "underline", "strikeout", "squiggly"})},
                                     {"type", "string"}});
  // Neither text nor rect is in the required list of a highlight, because either one will do;
  // annotation_fault refuses both together and none at all.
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
  // Equal minimum and maximum make each point exactly two numbers, so [10, 20] fits and [10, 20,
  // 5] does not.
  Json pair = Json::object({{"items", plain("number")}, {"maxItems", 2}, {"minItems", 2}, {"type", "array"}});
  // One lower bound serves line, arrow and ink. That a line or an arrow takes exactly 2 points is
  // not expressed here but checked in annotation_fault.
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

  // The five property objects are moved from here, so a new property has to be set above this
  // point.
  Json one_of = Json::array({object_schema(std::move(highlight), {"type", "page"}),
                             object_schema(std::move(note), {"type", "page", "x", "y", "text"}),
                             object_schema(std::move(text), {"type", "page", "rect", "text"}),
                             object_schema(std::move(stamp), {"type", "page", "rect"}),
                             object_schema(std::move(shape), {"type", "page", "shape"})});
  Json props = Json::object();
  // The minimum of 1 agrees with pdf_annotate, which refuses an empty list itself and does not
  // depend on the client having checked the schema.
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

// Text and image_path are both optional in this schema, while pdf_watermark demands exactly one of
// them. The defaults given here for color, opacity, position and rotation are written out again in
// that handler, so a change to one has to be made in both places.
ToolContent pdf_watermark_entry(const CatalogueContext& ctx) {
  Json props = Json::object();
  props["color"] = colour_property("#808080");
  // Has no "default" member because the size is not a fixed number: pdf_watermark passes a missing
  // value on as null instead of filling one in.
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

// Describes both modes in one flat schema. Only path, mode and output_path are required, since the
// other fields depend on the mode; their descriptions start with the mode they belong to, and
// pdf_edit_text checks for the ones its mode needs.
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

// ---- result lines ----

namespace zanfo::mcp::tools {

using namespace server;

// Turns the editor's result into text: the count of added annotations first, then one line for
// each that failed. A "failed" member that is missing or not an array adds no lines, so a full
// success gives a single line.
std::vector<std::string> annotate_summary(const Json& result) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} annotations added.", count_member(result, "added")));
  if (const Json& failed = member_or_null(result, "failed"); failed.is_array())
    for (const auto& item : failed) {
      auto at = util::non_negative_integer(member_or_null(item, "index"));
      // The editor counts from 0 and the text from 1: index 2 is shown as "Annotation 3". An index
      // that is missing or not a non-negative integer is shown as 0, which no real annotation has.
      // The argument errors of annotation_fault keep the zero-based form, so there the same item
      // is "annotations[2]".
      auto index = at ? *at + 1 : 0;
      lines.push_back(fmt::format("Annotation {} not added: {}", index, reason_text(item)));
    }
  return lines;
}

std::vector<std::string> watermark_summary(const Json& result) {
  return {fmt::format("Watermark added to {} pages.", count_member(result, "pages"))};
}

// Lists the replacement count, the failures by page, then the old text and the line about fallback
// characters when the result has them. A call can therefore report replacements and failures side
// by side.
std::vector<std::string> edit_text_summary(const Json& result) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} replacements made.", count_member(result, "replaced")));
  if (const Json& failed = member_or_null(result, "failed"); failed.is_array())
    for (const auto& item : failed)
      lines.push_back(fmt::format("Not replaced on page {}: {}", count_member(item, "page"), reason_text(item)));
  // Set off as a labelled block of its own, so that text taken from the result is not mixed with
  // the server's own wording.
  if (auto old = util::get_string(result, "oldText")) lines.push_back(untrusted_block("OLD_TEXT", *old));
  push_if_some(lines, fallback_chars_line(result));
  return lines;
}

}  // namespace zanfo::mcp::tools

// ---- handlers ----

namespace zanfo::mcp::tools {

using namespace server;

namespace {

// A missing member and one that is not an array both count as 0, so annotation_fault can compare
// the number of points without checking the type first.
std::size_t array_size(const Json& obj, std::string_view key) {
  const Json& v = member_or_null(obj, key);
  return v.is_array() ? v.size() : 0;
}

// The fields an annotation's kind cannot do without; none when it has them.
std::optional<std::string> annotation_fault(const Json& a, std::size_t i) {
  // A missing type becomes the empty string, matches no kind below and ends in the "unknown type"
  // error at the bottom.
  std::string type = string_argument(a, "type").value_or("");
  // These two have no either-or fields. Their other members are not examined here;
  // annotation_record copies them into the record as they are.
  if (type == "note" || type == "text") return std::nullopt;
  if (type == "highlight") {
    // Comparing the two flags with != is an exclusive or: text alone or rect alone passes, both or
    // neither falls through to the error.
    if (has_value(a, "text") != has_value(a, "rect")) return std::nullopt;
    return fmt::format("annotations[{}]: a highlight needs either \"text\" or \"rect\".", i);
  }
  if (type == "stamp") {
    if (has_value(a, "text") != has_value(a, "image_path")) return std::nullopt;
    return fmt::format("annotations[{}]: a stamp needs either \"text\" or \"image_path\".", i);
  }
  if (type == "shape") {
    std::string shape = string_argument(a, "shape").value_or("");
    std::size_t points = array_size(a, "points");
    // Three points pass for ink but not for a line or an arrow. A rectangle or ellipse is judged
    // by its rect alone, so points given with it are no fault. An unknown shape fits no case and
    // gets the same error.
    bool fits = (shape == "ink" && points >= 2) || ((shape == "line" || shape == "arrow") && points == 2) ||
                ((shape == "rectangle" || shape == "ellipse") && has_value(a, "rect"));
    if (fits) return std::nullopt;
    return fmt::format(
        "annotations[{}]: rectangle and ellipse need \"rect\"; line and arrow need 2 \"points\"; ink needs 2 or more.",
        i);
  }
  return fmt::format("annotations[{}]: unknown type \"{}\".", i, server::quoted_argument(type));
}

// Checks one entry of the list and returns it in the form the editor takes. The checks come before
// the image is looked up, so a faulty annotation adds no input file to the call. The index i
// serves only the error texts.
Outcome<Json> annotation_record(ToolCall& call, const Json& a, std::size_t i) {
  if (!a.is_object()) return std::unexpected(fmt::format("annotations[{}] must be an object.", i));
  if (auto page = page_argument(a, "page"); !page)
    return std::unexpected(fmt::format("annotations[{}]: {}", i, page.error()));
  if (auto fault = annotation_fault(a, i)) return std::unexpected(std::move(*fault));
  // Works on a copy because the arguments are const. Members this function does not know stay in
  // the record and reach the editor unchanged.
  Json record = a;
  if (auto image = string_argument(a, "image_path")) {
    auto token = input_file_argument(call, *image);
    if (!token) return std::unexpected(token.error());
    // The editor gets the token under "image" in place of the path; the token stands for the file
    // that the call holds in its input_files.
    record.erase("image_path");
    record["image"] = *token;
  }
  return record;
}

Json number_or(const Json& args, std::string_view key, double fallback) {
  return number_member(args, key).value_or(fallback);
}

}  // namespace

// Checks the arguments, then runs the editor once for the whole list. A fault found here in any
// annotation fails the call before the editor has run, whereas annotations that the editor itself
// could not add come back in the reply and are only listed in the summary.
ToolOutcome pdf_annotate(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return fail(input);
  const Json* annotations = non_empty_array(args, "annotations");
  if (!annotations) return std::unexpected(std::string("\"annotations\" must list at least one annotation."));
  Json records = Json::array();
  for (std::size_t i = 0; i < annotations->size(); ++i) {
    auto record = annotation_record(call, (*annotations)[i], i);
    if (!record) return fail(record);
    records.push_back(std::move(*record));
  }
  // Settled before the editor runs, so a call without a usable output fails with no change made.
  // The value is needed again for change_answer.
  auto output = show_or_output_path(args, call);
  if (!output) return fail(output);

  Json a = Json::object();
  a["annotations"] = std::move(records);
  a["input"] = *input;
  a["password"] = password_argument(args);
  auto reply = run_editor(server, call, ctx, "annotate", std::move(a));
  if (!reply) return fail(reply);
  return change_answer(call, *reply, *output, annotate_summary(reply->result));
}

// Adds one watermark, of text or of an image. Every optional setting is either filled with its
// default or sent as null, so the "watermark" operation gets the same set of keys on each call.
ToolOutcome pdf_watermark(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return fail(input);
  auto text = string_argument(args, "text");
  auto image_path = string_argument(args, "image_path");
  // Equal flags mean both or neither was given, and either case is refused. From here on exactly
  // one of the two has a value.
  if (text.has_value() == image_path.has_value())
    return std::unexpected(std::string("Pass either \"text\" or \"image_path\"."));
  // Stays null for a text watermark, just as "text" is null for an image; the editor can tell the
  // two apart by which one is set.
  Json image = nullptr;
  if (image_path) {
    auto token = input_file_argument(call, *image_path);
    if (!token) return fail(token);
    image = *token;
  }
  auto output = show_or_output_path(args, call);
  if (!output) return fail(output);
  auto pages = pages_argument(string_argument(args, "pages"));
  if (!pages) return fail(pages);

  Json a = Json::object();
  // A "default" in a JSON schema only informs the client and fills in nothing, so the value has to
  // be supplied here when the argument is absent.
  a["color"] = string_argument(args, "color").value_or("#808080");
  a["fontSize"] = member_or_null(args, "font_size");
  a["image"] = std::move(image);
  a["input"] = *input;
  a["opacity"] = number_or(args, "opacity", 0.3);
  a["pages"] = std::move(*pages);
  a["password"] = password_argument(args);
  a["position"] = string_argument(args, "position").value_or("center");
  a["rotation"] = number_or(args, "rotation", 45);
  a["text"] = text ? Json(*text) : Json(nullptr);
  auto reply = run_editor(server, call, ctx, "watermark", std::move(a));
  if (!reply) return fail(reply);
  return change_answer(call, *reply, *output, watermark_summary(reply->result));
}

// The mode selects which arguments are read; those of the other mode are ignored, not refused.
// Each branch puts only its own keys into the request, and the keys common to both are added after
// the branches, once the output is settled.
ToolOutcome pdf_edit_text(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return fail(input);
  auto mode = missing_argument(args, "mode");
  if (!mode) return fail(mode);
  Json a = Json::object();
  if (*mode == "bbox") {
    auto page = page_argument(args, "page");
    if (!page) return fail(page);
    const Json* rect = util::find_member(args, "rect");
    // Only the presence of an object is checked at this point; its members go to the editor as
    // given.
    if (!rect || !rect->is_object()) return std::unexpected(std::string("Missing argument \"rect\"."));
    auto text = string_argument(args, "text");
    if (!text) return std::unexpected(std::string("Missing argument \"text\"."));
    a["page"] = *page;
    a["rect"] = *rect;
    a["text"] = *text;
  } else if (*mode == "find_replace") {
    auto find = missing_argument(args, "find");
    if (!find) return fail(find);
    auto replace = string_argument(args, "replace");
    // An empty string is a valid replacement and removes the found text, so only an absent
    // argument is refused.
    if (!replace) return std::unexpected(std::string("Missing argument \"replace\" (it may be empty)."));
    const Json& match_case = member_or_null(args, "match_case");
    auto pages = pages_argument(string_argument(args, "pages"));
    if (!pages) return fail(pages);
    a["find"] = *find;
    // Matching case is the default, and only an explicit false turns it off. A missing value, or
    // one of another type such as the string "false", leaves it on.
    a["matchCase"] = !(match_case.is_boolean() && !match_case.get<bool>());
    a["pages"] = std::move(*pages);
    a["replace"] = *replace;
    a["wholeWord"] = flag_argument(args, "whole_word");
  } else {
    // The mode comes from the client and may be of any length; quoted_argument keeps at most 200
    // characters of it in the error.
    return std::unexpected(fmt::format("Unknown mode \"{}\": use find_replace or bbox.", server::quoted_argument(*mode)));
  }
  auto output = show_or_output_path(args, call);
  if (!output) return fail(output);
  a["input"] = *input;
  // One of the two known names by now, since any other value has returned above.
  a["mode"] = *mode;
  a["password"] = password_argument(args);
  auto reply = run_editor(server, call, ctx, "editText", std::move(a));
  if (!reply) return fail(reply);
  return change_answer(call, *reply, *output, edit_text_summary(reply->result));
}

}  // namespace zanfo::mcp::tools
