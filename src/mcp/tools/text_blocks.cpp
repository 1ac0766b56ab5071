// Catalogue entries and handlers of the tools that move or reflow one text block.
#include <fmt/format.h>

#include "mcp/server/args.h"
#include "mcp/server/call.h"
#include "mcp/server/paths.h"
#include "mcp/tools/change_result.h"
#include "mcp/tools/families.h"

namespace zanfo::mcp::tools {

namespace {
// Has no bounds, because a shift to the left or up is a negative number.
Json number(const char* description) { return Json::object({{"description", description}, {"type", "number"}}); }
Json page_property() {
  return Json::object({{"description", "Page number, 1-based."}, {"minimum", 1}, {"type", "integer"}});
}
}  // namespace

// Only the arguments needed in both forms of the move are required. That dx/dy and x/y exclude
// each other is told in the description alone; pdf_move_text_block enforces it.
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

// Neither width nor height is required here, though one of them must come: pdf_layout_text_block
// refuses a call with none. Both must be above zero, as a box needs a real size.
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

// ---- handlers ----

namespace zanfo::mcp::tools {

using namespace server;

namespace {

// Keeps "not given" apart from zero: the operation gets the key with null and can work out that
// side itself.
Json number_or_null(const Json& args, std::string_view key) {
  auto n = number_member(args, key);
  return n ? Json(*n) : Json(nullptr);
}

// Runs the operation of either text-block tool and builds the whole answer.
ToolOutcome run_text_block_tool(McpServer& server, ToolCall& call, const RequestContext& ctx,
                                std::string_view operation, Json args, const std::optional<CheckedOutput>& output) {
  // The arguments are moved into the operation, so from here on everything is read from the reply.
  auto reply = run_editor(server, call, ctx, operation, std::move(args));
  if (!reply) return fail(reply);
  const Json& r = reply->result;
  // Two flags shape the answer: whether the block changed, and whether the target is live. A live
  // change is reported from the reply's change record, another one by the file it created, and no
  // change by a plain sentence.
  bool changed = flag_member(r, "changed");
  bool live = call.live_target();

  std::vector<std::string> lines;
  if (changed && live) {
    lines = live_change_report(document_label(call), reply->change.value_or(Json(nullptr)));
  } else if (changed) {
    // A change reported without its file is a failure, not "not changed".
    auto created = created_line(*reply, "pdf", output);
    // The answer fails here even though the operation itself reported success.
    if (!created) return fail(created);
    lines.push_back(std::move(*created));
  } else {
    lines.push_back("The block was not changed, so nothing was written.");
  }
  if (changed) {
    // A missing font size prints as "?". The scale is told only below 0.999, so that a factor of 1
    // with a rounding error is not called scaling: 0.9 gives "scaled to 90%", 0.9995 gives
    // nothing.
    auto font = number_member(r, "fontSize");
    auto scale = number_member(r, "scale");
    lines.push_back(fmt::format("The block is now at {} ({} lines, {} pt{}).", compact_member(r, "rect"),
                                count_member(r, "lines"), font ? fmt::format("{:.1f}", *font) : std::string("?"),
                                scale && *scale < 0.999 ? fmt::format(", scaled to {:.0f}%", *scale * 100) : ""));
    if (flag_member(r, "overflow"))
      lines.push_back(
          "The text is taller than the requested height: pass font_size \"fit\" to scale it into the box.");
  }
  // Stands outside the test of changed, because these reasons matter most when nothing was
  // written.
  if (const Json& failed = member_or_null(r, "failed"); failed.is_array())
    for (const auto& item : failed)
      lines.push_back(fmt::format("Page {}: {}", count_member(item, "page"), reason_text(item)));
  push_if_some(lines, fallback_chars_line(r));
  // Only a live target gets the structured result wrapped with the document's label and change
  // record, the latter null when there is none; otherwise the operation's result goes out as it
  // is.
  Json structured = live ? live_change_structured(document_label(call), r, reply->change.value_or(Json(nullptr))) : r;
  return tool_result(lines, std::move(structured));
}

// Checks only that rect is an object; its x, y, w and h go on to the operation unchecked. Returns
// a copy, since args is const and the handlers move the box into their request.
Outcome<Json> block_rect(const Json& args) {
  const Json* rect = util::find_member(args, "rect");
  if (!rect || !rect->is_object()) return std::unexpected(std::string("Missing argument \"rect\" (from pdf_text_blocks)."));
  return *rect;
}

}  // namespace

// Checks the arguments one after another and returns at the first failure, so the operation starts
// only with a complete request. The reply is then turned into the answer by run_text_block_tool.
ToolOutcome pdf_move_text_block(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return fail(input);
  auto rect = block_rect(args);
  if (!rect) return fail(rect);
  auto page = page_argument(args, "page");
  if (!page) return fail(page);
  // Kept as optionals, so that a given 0 differs from no value: dx 0 alone is a valid shift, and x
  // 0 with y 0 is the page's top-left corner.
  auto dx = number_member(args, "dx"), dy = number_member(args, "dy");
  auto x = number_member(args, "x"), y = number_member(args, "y");
  Json a = Json::object();
  // A corner needs both x and y, while a shift may have one half, the other counting as 0: dx 5
  // alone becomes (5, 0). x alone, x with dx, or none of the four end in the error below.
  if (x && y && !dx && !dy) {
    a["x"] = *x;
    a["y"] = *y;
  } else if (!x && !y && (dx || dy)) {
    a["dx"] = dx.value_or(0.0);
    a["dy"] = dy.value_or(0.0);
  } else {
    return std::unexpected(
        std::string("Pass either dx/dy (a shift) or both x and y (the new top-left corner), not both."));
  }
  auto output = show_or_output_path(args, call);
  if (!output) return fail(output);
  a["input"] = *input;
  a["page"] = *page;
  a["password"] = password_argument(args);
  a["rect"] = std::move(*rect);
  return run_text_block_tool(server, call, ctx, "moveTextBlock", std::move(a), *output);
}

// Follows the same path as pdf_move_text_block, with the new size in place of the new position.
ToolOutcome pdf_layout_text_block(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return fail(input);
  auto rect = block_rect(args);
  if (!rect) return fail(rect);
  // One null is meaningful and is passed on: the operation then derives that side. Two nulls would
  // leave no size to reflow to, hence the error.
  Json width = number_or_null(args, "width"), height = number_or_null(args, "height");
  if (width.is_null() && height.is_null())
    return std::unexpected(std::string("Pass width, height or both: the new size of the block."));
  auto font_size = choice_argument(args, "font_size", {"keep", "fit"});
  if (!font_size) return std::unexpected(std::string("font_size must be \"keep\" or \"fit\"."));
  auto page = page_argument(args, "page");
  if (!page) return fail(page);
  auto output = show_or_output_path(args, call);
  if (!output) return fail(output);

  // Width and height are set even when null, so the request has the same members in each call.
  Json a = Json::object();
  a["fontSize"] = *font_size;
  a["height"] = std::move(height);
  a["input"] = *input;
  a["page"] = *page;
  a["password"] = password_argument(args);
  a["rect"] = std::move(*rect);
  a["width"] = std::move(width);
  return run_text_block_tool(server, call, ctx, "layoutTextBlock", std::move(a), *output);
}

}  // namespace zanfo::mcp::tools
