// Catalogue entries and handlers of the tools that make new PDF files or rearrange pages.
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
// Describes five PDF tools as JSON schemas for the catalogue and then carries them out. A handler
// checks the caller's arguments, gathers them in one JSON object, passes that object to run_editor
// under an operation name, and turns the reply into files and short text lines. The ToolCall
// travels with the path checks and into run_editor, so those checks come first. A failed check
// returns its error text at once, before the editor is started; pdf_split alone checks more paths
// afterwards, because its file names depend on the reply.
Json const_property(const char* value) { return Json::object({{"const", value}}); }
// The description sits on the items, not on the array, because it explains a single path or range.
// The minimum of one item matches the non_empty_array checks in the handlers, which refuse an
// empty list.
Json strings_with_item_description(const char* description) {
  return Json::object({{"items", Json::object({{"description", description}, {"type", "string"}})},
                       {"minItems", 1},
                       {"type", "array"}});
}
// Builds one branch of the oneOf list in pdf_edit_pages_entry. The required list has to contain
// "op", since the constant value of that member is what tells the branches apart.
Json operation(Json props, std::vector<std::string> required) { return object_schema(std::move(props), std::move(required)); }
}  // namespace

// The password is a property of an input and not of the whole call, so that files with different
// passwords can be merged together. pdf_merge reads it from the same place.
ToolContent pdf_merge_entry(const CatalogueContext& ctx) {
  Json entry_props = Json::object();
  entry_props["pages"] = pages_property();
  entry_props["password"] = password_property();
  entry_props["path"] = path_property("a PDF");
  Json props = Json::object();
  // Two levels of required members apply: an input needs its path, while the call needs the list
  // and an output path. Pages and password may be left out of an input.
  props["inputs"] = Json::object(
      {{"items", object_schema(std::move(entry_props), {"path"})}, {"minItems", 1}, {"type", "array"}});
  props["output_path"] = ctx.output.output_path;
  props["overwrite"] = ctx.output.overwrite;
  return {fmt::format("Merges several PDFs (or some of their pages) into a new PDF, in the given order; bookmarks are "
                      "kept when possible. {}",
                      OUTPUT_NOTE),
          object_schema(std::move(props), {"inputs", "output_path"})};
}

// The four branches built here mirror the cases of page_operation. A new operation, or a renamed
// member, has to be changed in both places, or callers are offered something the handler refuses.
ToolContent pdf_edit_pages_entry(const CatalogueContext& ctx) {
  Json remove = Json::object();
  remove["op"] = const_property("remove");
  remove["pages"] = pages_property();
  Json rotate = Json::object();
  // The schema names the usual turns within one circle. rotation_degrees is wider and takes any
  // non-zero multiple of 90, for example 450, which it reduces to 90.
  rotate["degrees"] = Json::object({{"enum", Json::array({90, 180, 270, -90, -180, -270})}, {"type", "integer"}});
  rotate["op"] = const_property("rotate");
  rotate["pages"] = pages_property();
  Json move = Json::object();
  move["op"] = const_property("move");
  move["pages"] = pages_property();
  // There is a lower bound but no upper one: the number of pages depends on the document and on
  // the operations that ran before this one.
  move["to"] = Json::object(
      {{"description", "New position of the first moved page, 1-based."}, {"minimum", 1}, {"type", "integer"}});
  Json insert = Json::object();
  // No maximum can be given here, because the largest valid value depends on the document. With 10
  // pages, 11 puts the new pages after the last one.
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

  // The four objects are moved into their branches and must not be used after this statement. As
  // "op" is required and has a different constant in each branch, a record can match at most one
  // of them.
  Json one_of = Json::array({operation(std::move(remove), {"op", "pages"}),
                             operation(std::move(rotate), {"op", "pages", "degrees"}),
                             operation(std::move(move), {"op", "pages", "to"}),
                             operation(std::move(insert), {"op", "images", "at"})});
  Json props = Json::object();
  // The order of the array matters, because the page numbers of a later operation count the pages
  // left by the earlier ones. After removing page 1, the old page 3 is addressed as page 2.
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

// A split has a folder instead of an output path, since it can write several files. The naming
// pattern promised in the text is the one pdf_split formats, so the two have to change together.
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

// The choices for "fit" are repeated in images_to_pdf, which does its own check. An added value
// has to appear in both lists.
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

// The three profile names must stay the same as those accepted by pdf_compress. The profile is
// optional here, so a call with just the two paths is valid.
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

// ---- result lines ----

namespace zanfo::mcp::tools {

using namespace server;

// Returns one or two lines. The bookmark line appears when the editor's reply sets the flag, so a
// merge that lost the bookmarks says nothing about them.
std::vector<std::string> merge_summary(const Json& result) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} pages in total.", count_member(result, "pageCount")));
  if (flag_member(result, "bookmarksKept")) lines.push_back("The bookmarks of the inputs were kept.");
  return lines;
}

std::vector<std::string> edit_pages_summary(const Json& result) {
  return {fmt::format("The new document has {} pages.", count_member(result, "pageCount"))};
}

std::vector<std::string> images_to_pdf_summary(const Json& result) {
  return {fmt::format("{} pages.", count_member(result, "pageCount"))};
}

// The percentage is the editor's own "saved" value and is not worked out from the two sizes. When
// that number cannot be read, 0 is printed instead of failing a call whose file is already made.
std::vector<std::string> compress_summary(const Json& result) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("From {} to {} ({}% smaller).", format_size(count_member(result, "originalSize")),
                              format_size(count_member(result, "compressedSize")),
                              shortest_number(number_member(result, "saved").value_or(0))));
  // This tells the caller that the protection of the input is gone from the new file, which the
  // sizes alone would not show.
  if (flag_member(result, "encryptionRemoved")) lines.push_back("The output is not encrypted (the input was).");
  return lines;
}

}  // namespace zanfo::mcp::tools

// ---- handlers ----

namespace zanfo::mcp::tools {

using namespace server;

namespace {

// "pages" of an element: page ranges, required.
Outcome<Json> required_ranges(const Json& element) {
  // For remove, rotate and move a missing "pages" is an error, so that an omission cannot be taken
  // for the whole document. pdf_merge handles its optional "pages" through pages_argument instead.
  auto text = missing_argument(element, "pages");
  if (!text) return std::unexpected(text.error());
  auto ranges = parse_page_ranges(*text);
  if (!ranges) return std::unexpected(ranges.error());
  return page_ranges_json(*ranges);
}

// A rotation: a whole non-zero multiple of 90, as 0, 90, 180 or 270.
std::optional<std::int64_t> rotation_degrees(const Json& element) {
  const Json* v = util::find_member(element, "degrees");
  // A JSON number written as 90.0 is stored as floating point and is refused here, as are strings
  // and a missing member. The caller receives nullopt for all of these and builds the message.
  if (!v || !v->is_number_integer()) return std::nullopt;
  std::int64_t d = 0;
  // The JSON library keeps non-negative parsed integers as unsigned, so both kinds must be read. A
  // value above INT64_MAX does not fit the signed type; it becomes 0, which the test below
  // refuses.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    d = u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  } else {
    d = v->get<std::int64_t>();
  }
  if (d == 0 || d % 90 != 0) return std::nullopt;
  // In C++ the remainder keeps the sign of the dividend, hence the added 360. For -90 the steps
  // are -90, 270, 270; for 450 they are 90, 450, 90. A full turn of 360 passes the test above and
  // gives 0.
  return ((d % 360) + 360) % 360;
}

// Checks one element and rebuilds it from the members its operation knows, so extra members are
// not passed on. The index i is zero-based and serves the messages alone. The ToolCall is needed
// for image paths, which exist in just one of the operations.
Outcome<Json> page_operation(ToolCall& call, const Json& element, std::size_t i) {
  if (!element.is_object()) return std::unexpected(fmt::format("operations[{}] must be an object.", i));
  auto op = missing_argument(element, "op");
  if (!op) return std::unexpected(op.error());
  Json record = Json::object();
  record["op"] = *op;
  if (*op == "remove" || *op == "rotate" || *op == "move") {
    if (*op == "rotate") {
      // The angle is checked before the pages, so when both are wrong the caller reads about the
      // angle first. The record gets the normalised value, so a request for -90 reaches the editor
      // as 270.
      auto degrees = rotation_degrees(element);
      if (!degrees)
        return std::unexpected(
            fmt::format("operations[{}]: degrees must be a multiple of 90 (90, 180, 270 or negative).", i));
      record["degrees"] = *degrees;
    }
    auto pages = required_ranges(element);
    if (!pages) return std::unexpected(pages.error());
    record["pages"] = std::move(*pages);
    if (*op == "move") {
      // The target is not compared with the page count here. The handler has not opened the
      // document, and earlier operations in the list may change the count.
      auto to = page_argument(element, "to");
      if (!to) return std::unexpected(to.error());
      record["to"] = *to;
    }
    return record;
  }
  if (*op == "insert_images") {
    const Json* images = non_empty_array(element, "images");
    if (!images) return std::unexpected(fmt::format("operations[{}]: \"images\" must list at least one image.", i));
    // The list keeps the caller's order and any repeats: an image named twice adds two entries.
    // What is stored is the result of input_file_argument, not the text the caller sent.
    Json tokens = Json::array();
    for (const auto& image : *images) {
      // The type test has to come before get_ref, which throws when the value is not a string. The
      // same pair of steps appears in pdf_split and images_to_pdf.
      if (!image.is_string()) return std::unexpected(fmt::format("operations[{}]: image paths must be strings.", i));
      auto token = input_file_argument(call, image.get_ref<const std::string&>());
      if (!token) return std::unexpected(token.error());
      tokens.push_back(*token);
    }
    auto fit = choice_argument(element, "fit", {"page", "image"});
    if (!fit) return std::unexpected(fmt::format("operations[{}]: fit must be \"page\" or \"image\".", i));
    auto at = page_argument(element, "at");
    if (!at) return std::unexpected(at.error());
    record["at"] = *at;
    record["fit"] = *fit;
    record["images"] = std::move(tokens);
    return record;
  }
  // Reached when no case above matched; the record begun earlier is dropped. The name comes from
  // the caller, so it goes through quoted_argument before it is placed in the message.
  return std::unexpected(
      fmt::format("operations[{}]: unknown op \"{}\" (remove, rotate, move, insert_images).", i,
                  server::quoted_argument(*op)));
}

}  // namespace

// Inputs are checked one by one in their given order, which is also the order of the merged pages.
// The first bad input ends the call, and its index is named when the element is not an object.
ToolOutcome pdf_merge(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  const Json* inputs = non_empty_array(args, "inputs");
  if (!inputs) return std::unexpected(std::string("\"inputs\" must list at least one PDF."));
  Json entries = Json::array();
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    const Json& element = (*inputs)[i];
    if (!element.is_object()) return std::unexpected(fmt::format("inputs[{}] must be an object with \"path\".", i));
    auto path = missing_argument(element, "path");
    if (!path) return fail(path);
    auto token = input_file_argument(call, *path);
    if (!token) return fail(token);
    // Pages and password are read from the element, not from args, so they apply to this input
    // alone. An absent "pages" is handed on as an empty optional for pages_argument to handle.
    auto pages = pages_argument(string_argument(element, "pages"));
    if (!pages) return fail(pages);
    Json entry = Json::object();
    entry["input"] = *token;
    entry["pages"] = std::move(*pages);
    entry["password"] = password_argument(element);
    entries.push_back(std::move(entry));
  }
  auto output = required_output(call, args);
  if (!output) return fail(output);
  // The key is the output name that file_answer is given below. The entry must be set before
  // run_editor, which receives the call; nothing later in this function looks at it.
  call.output_folders["pdf"] = output->folder;

  Json a = Json::object();
  a["inputs"] = std::move(entries);
  auto reply = run_editor(server, call, ctx, "merge", std::move(a));
  if (!reply) return fail(reply);
  return file_answer(*reply, "pdf", *output, merge_summary(reply->result));
}

// Works in three stages: check the request, let the editor split, then place the parts. The parts
// come back as named outputs in the reply and are written here, after all their target paths have
// been accepted.
ToolOutcome pdf_split(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = input_path_argument(call, args);
  if (!input) return fail(input);
  const Json* ranges = non_empty_array(args, "ranges");
  if (!ranges) return std::unexpected(std::string("\"ranges\" must list at least one page range."));
  Json pairs = Json::array();
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const Json& item = (*ranges)[i];
    if (!item.is_string()) return std::unexpected(fmt::format("ranges[{}] must be a string like \"1-3\".", i));
    const auto& text = item.get_ref<const std::string&>();
    auto parsed = parse_page_ranges(text);
    if (!parsed) return fail(parsed);
    // A text that parses into two or more ranges would make it unclear which file gets which
    // pages, so it is refused. The test also guarantees the element taken by index 0 below.
    if (parsed->size() != 1)
      return std::unexpected(
          fmt::format("ranges[{}] \"{}\" must be a single range: one file is made for each item.", i,
                      server::quoted_argument(text)));
    // page_ranges_json returns an array even for one range. Taking its element keeps "ranges" a
    // flat list with one entry per requested file, instead of a list of lists.
    pairs.push_back(page_ranges_json(*parsed)[0]);
  }
  auto folder = missing_argument(args, "output_dir");
  if (!folder) return fail(folder);
  std::string base = string_argument(args, "name").value_or(output_base_name(call));
  bool overwrite = flag_argument(args, "overwrite");
  // The folder itself is checked before the editor runs.
  if (auto probe = check_output_dir(call, *folder, ".zanfo-mcp-check", true); !probe) return fail(probe);

  Json a = Json::object();
  a["input"] = *input;
  a["password"] = password_argument(args);
  a["ranges"] = std::move(pairs);
  auto reply = run_editor(server, call, ctx, "split", std::move(a));
  if (!reply) return fail(reply);
  const Json* parts = non_empty_array(reply->result, "parts");
  // Without parts there is nothing to write. The call still succeeds, with no lines and with the
  // editor's result as the answer.
  if (!parts) return tool_result({}, reply->result);

  // Every part's file is checked before the first one is written.
  std::vector<CheckedOutput> targets;
  for (const auto& part : *parts) {
    // The numbers come from the reply, so an open range such as "8-" gets a real last page in its
    // name. A base of "report" with first 1 and last 3 gives "report-1-3.pdf".
    auto name = fmt::format("{}-{}-{}.pdf", base, count_member(part, "first"), count_member(part, "last"));
    auto target = check_output_dir(call, *folder, name, overwrite);
    if (!target) return fail(target);
    // One target is added per part and any failure returns, so targets[i] belongs to the part at
    // index i. The writing loop relies on this.
    targets.push_back(std::move(*target));
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const Json& part = (*parts)[i];
    auto bytes = no_output_error(reply->outputs, util::get_string(part, "file").value_or(""));
    if (!bytes) return fail(bytes);
    auto created = created_file_text(targets[i], *bytes);
    // This case has to be tested before the general failure below. Its message includes the lines
    // gathered so far, which tell the caller which files were already written when the shutdown
    // came.
    if (!created && created.error() == SHUTTING_DOWN_TEXT) return std::unexpected(shut_down_after_text(lines));
    if (!created) return fail(created);
    lines.push_back(
        fmt::format("{} Pages {}-{}.", *created, compact_member(part, "first"), compact_member(part, "last")));
  }
  return tool_result(lines, reply->result);
}

// Takes several images and no PDF, so there is no password to pass on. The tokens keep the order
// of the images, which decides the order of the pages.
ToolOutcome images_to_pdf(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  const Json* images = non_empty_array(args, "images");
  if (!images) return std::unexpected(std::string("\"images\" must list at least one image."));
  Json tokens = Json::array();
  for (std::size_t i = 0; i < images->size(); ++i) {
    const Json& image = (*images)[i];
    if (!image.is_string()) return std::unexpected(fmt::format("images[{}] must be a path.", i));
    auto token = input_file_argument(call, image.get_ref<const std::string&>());
    if (!token) return fail(token);
    tokens.push_back(*token);
  }
  auto fit = choice_argument(args, "fit", {"page", "image"});
  if (!fit) return std::unexpected(std::string("fit must be \"page\" or \"image\"."));
  auto output = required_output(call, args);
  if (!output) return fail(output);

  Json a = Json::object();
  a["fit"] = *fit;
  a["images"] = std::move(tokens);
  auto reply = run_editor(server, call, ctx, "imagesToPdf", std::move(a));
  if (!reply) return fail(reply);
  return file_answer(*reply, "pdf", *output, images_to_pdf_summary(reply->result));
}

// Input, profile and output are all checked before the editor starts, because compression may be
// long and may first have to download its tools.
ToolOutcome pdf_compress(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = input_path_argument(call, args);
  if (!input) return fail(input);
  auto profile = choice_argument(args, "profile", {"balanced", "lossless", "aggressive"});
  if (!profile) return std::unexpected(std::string("profile must be lossless, balanced or aggressive."));
  auto output = required_output(call, args);
  if (!output) return fail(output);

  Json a = Json::object();
  a["input"] = *input;
  a["password"] = password_argument(args);
  a["profile"] = *profile;
  auto reply = run_editor(server, call, ctx, "compress", std::move(a));
  if (!reply) return fail(reply);
  return file_answer(*reply, "pdf", *output, compress_summary(reply->result));
}

// The input comes from path_argument and the output from show_or_output_path, whose result goes to
// change_answer. These belong together and differ from the other handlers here, which pair
// required_output with file_answer or write the parts themselves.
ToolOutcome pdf_edit_pages(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return fail(input);
  const Json* operations = non_empty_array(args, "operations");
  if (!operations) return std::unexpected(std::string("\"operations\" must list at least one operation."));
  Json records = Json::array();
  for (std::size_t i = 0; i < operations->size(); ++i) {
    // All operations are checked before any is sent. A mistake in the third one therefore ends the
    // call while the document is still untouched by the first two.
    auto record = page_operation(call, (*operations)[i], i);
    if (!record) return fail(record);
    records.push_back(std::move(*record));
  }
  auto output = show_or_output_path(args, call);
  if (!output) return fail(output);

  Json a = Json::object();
  a["input"] = *input;
  a["operations"] = std::move(records);
  a["password"] = password_argument(args);
  // The whole list goes to the editor in one request. Sending the operations one at a time would
  // break the all-or-nothing promise made in the catalogue.
  auto reply = run_editor(server, call, ctx, "editPages", std::move(a));
  if (!reply) return fail(reply);
  return change_answer(call, *reply, *output, edit_pages_summary(reply->result));
}

}  // namespace zanfo::mcp::tools
