/*
 * Carries out the tools that describe, read and render a PDF. Each arm checks its arguments, sends
 * one operation through run_editor and turns the reply into text lines, to which the render arms
 * add images. The input has to be resolved before run_editor, since that step also records it in
 * the call the editor receives. Output paths are checked before a file is written, and content
 * taken from the document goes out inside an untrusted block.
 */
#include "mcp/server/arms/reading.h"

#include <fmt/format.h>

#include "mcp/server/args.h"
#include "mcp/server/paths.h"

namespace zanfo::mcp::server::arms {

namespace {

Json info_args(const std::string& input, const Json& args) {
  Json a = Json::object();
  a["input"] = input;
  a["password"] = password_argument(args);
  return a;
}

// Counts the page objects whose member passes the test. A result without a "pages" array counts as
// 0, which makes the caller leave out its summary line. For "scanned", [{"kind": "scanned"},
// {"kind": "text"}, 3] gives 1.
std::size_t count_pages(const Json& result, const char* key, const std::function<bool(const Json&)>& test) {
  if (!result.is_object()) return 0;
  auto pages = result.find("pages");
  if (pages == result.end() || !pages->is_array()) return 0;
  std::size_t n = 0;
  for (const auto& p : *pages)
    if (p.is_object())
      if (auto v = p.find(key); v != p.end() && test(*v)) ++n;
  return n;
}

}  // namespace

Outcome<std::uint64_t> dpi_argument(const Json& args, std::uint64_t fallback) {
  std::uint64_t dpi = fallback;
  if (args.is_object())
    if (auto v = args.find("dpi"); v != args.end()) {
      // The JSON library reports unsigned numbers as integers too, so they are taken first. The
      // second branch is for values stored as signed, where a negative one leaves the default in
      // place.
      if (v->is_number_unsigned())
        dpi = v->get<std::uint64_t>();
      else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        dpi = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  // Out of range is refused, not clamped: 400 is an error, whereas "150" as a string or 72.5 has
  // already fallen back to the default. The default passes through the same test.
  if (dpi < 18 || dpi > 300) return std::unexpected(std::string("dpi must be between 18 and 300."));
  return dpi;
}

ToolOutcome pdf_info(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  auto reply = run_editor(server, call, ctx, "info", info_args(*input, args));
  if (!reply) return std::unexpected(reply.error());
  const Json& r = reply->result;

  // The counts and OCR hints come before the full result, so the reader meets the advice ahead of
  // the long block.
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("{} pages{}.", count_member(r, "pageCount"), flag_member(r, "encrypted") ? ", encrypted" : ""));
  auto scanned = count_pages(r, "kind", [](const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == "scanned"; });
  if (scanned > 0)
    lines.push_back(fmt::format("{} scanned pages: use pdf_ocr before reading or converting their text.", scanned));
  auto ocr = count_pages(r, "ocrText", [](const Json& v) { return v.is_boolean() && v.get<bool>(); });
  if (ocr > 0)
    lines.push_back(fmt::format("{} pages have text from an earlier OCR: it may contain recognition errors.", ocr));
  // The reply describes a document of unknown origin, so it is marked as untrusted. The same
  // result is also handed to tool_result as data, where the other arms pass null.
  lines.push_back(untrusted_block("PDF_INFO", write_json_pretty(r)));
  return tool_result(lines, r);
}

ToolOutcome pdf_get_text(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  // An absent or non-string value means "line". Any other string is refused, and case matters:
  // "Word" is an error.
  std::string granularity = string_argument(args, "granularity").value_or("line");
  if (granularity != "word" && granularity != "line")
    return std::unexpected(std::string("granularity must be \"word\" or \"line\"."));
  auto pages = pages_argument(string_argument(args, "pages"));
  if (!pages) return std::unexpected(pages.error());

  Json a = Json::object();
  a["granularity"] = granularity;
  a["input"] = *input;
  // Null when the caller gave no pages, a list of [from, to] pairs otherwise.
  a["pages"] = std::move(*pages);
  a["password"] = password_argument(args);
  auto reply = run_editor(server, call, ctx, "getText", std::move(a));
  if (!reply) return std::unexpected(reply.error());
  const Json& r = reply->result;

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Text with bounding boxes ([x, y, w, h], {}).", COORDINATES_SENTENCE));
  if (r.is_object())
    if (auto empty = r.find("emptyPages"); empty != r.end()) {
      // json_page_list accepts plain numbers as well as objects with a "page", so either form of
      // the list works. An empty list adds no line.
      auto numbers = json_page_list(*empty);
      if (!numbers.empty())
        lines.push_back(
            fmt::format("No text on pages {} (scanned?): run pdf_ocr to read them.", format_page_list(numbers)));
    }
  push_if_some(lines, notice_text(r));
  // Without a "pages" member the block is still sent and holds null, so the answer keeps its
  // shape.
  Json text = nullptr;
  if (r.is_object())
    if (auto p = r.find("pages"); p != r.end()) text = *p;
  lines.push_back(untrusted_block("PDF_TEXT", util::dump_json(text)));
  return tool_result(lines, nullptr);
}

ToolOutcome pdf_render_page(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto input = path_argument(server, args, call, ctx);
  if (!input) return std::unexpected(input.error());
  auto page = page_argument(args, "page");
  if (!page) return std::unexpected(page.error());
  // A single page defaults to 96 dpi; pdf_render_pages defaults to 50, as it may return many
  // images at once.
  auto dpi = dpi_argument(args, 96);
  if (!dpi) return std::unexpected(dpi.error());
  std::optional<CheckedOutput> output;
  if (auto text = string_argument(args, "output_path")) {
    // Checked ahead of the rendering, so a refused path costs no editor work. The file itself is
    // written only once the image is there.
    auto checked = check_output_path(call, *text, flag_argument(args, "overwrite"));
    if (!checked) return std::unexpected(checked.error());
    output = std::move(*checked);
  }

  Json a = Json::object();
  a["dpi"] = *dpi;
  a["input"] = *input;
  a["page"] = *page;
  a["password"] = password_argument(args);
  auto reply = run_editor(server, call, ctx, "renderPage", std::move(a));
  if (!reply) return std::unexpected(reply.error());
  // A reply can succeed and still lack the image; that ends the call as an error instead of giving
  // an answer without a picture.
  auto png = no_output_error(reply->outputs, "png");
  if (!png) return std::unexpected(png.error());
  const Json& r = reply->result;

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Page {} at {} dpi: {} x {} pixels.", *page, *dpi, count_member(r, "width"),
                              count_member(r, "height")));
  if (flag_member(r, "downscaled")) lines.push_back("The image was reduced to stay within 4096 x 4096 pixels.");
  if (output) {
    auto created = created_file_text(*output, *png);
    // A failed write fails the whole call: the rendered image is not returned either.
    if (!created) return std::unexpected(created.error());
    lines.push_back(std::move(*created));
  }
  ToolResult result = tool_result(lines, nullptr);
  // Added after the text lines, so the image is the last item of the content.
  result.content.push_back(image_content(base64_text(*png)));
  return result;
}

ToolOutcome pdf_render_pages(McpServer& server, ToolCall& call, const RequestContext& ctx, const Json& args) {
  auto path = missing_argument(args, "path");
  if (!path) return std::unexpected(path.error());
  // The path goes straight to the input check, without path_argument. Its "current" document, its
  // working copies and its based_on therefore play no part in this tool.
  auto input = input_file_argument(call, *path);
  if (!input) return std::unexpected(input.error());
  auto dpi = dpi_argument(args, 50);
  if (!dpi) return std::unexpected(dpi.error());
  auto pages = pages_argument(string_argument(args, "pages"));
  if (!pages) return std::unexpected(pages.error());

  Json a = Json::object();
  a["dpi"] = *dpi;
  a["input"] = *input;
  a["pages"] = std::move(*pages);
  a["password"] = password_argument(args);
  auto reply = run_editor(server, call, ctx, "renderPages", std::move(a));
  if (!reply) return std::unexpected(reply.error());
  const Json& r = reply->result;

  // One page of the answer: its number, the name its image has among the reply's outputs, and the
  // checked file to write. The target stays empty when no output_dir was given.
  struct Rendered {
    std::uint64_t page;
    std::string file;
    std::optional<CheckedOutput> target;
  };
  std::vector<Rendered> rendered;
  std::size_t total = 0;
  if (r.is_object())
    if (auto list = r.find("pages"); list != r.end() && list->is_array())
      for (const auto& p : *list) {
        // Counted before the limit is applied, so the message below can name both numbers. With 60
        // pages in the reply, total is 60 while rendered stops at 50.
        ++total;
        if (rendered.size() >= RENDER_PAGES_LIMIT) continue;
        Rendered item{count_member(p, "page"), {}, {}};
        if (p.is_object())
          if (auto f = p.find("file"); f != p.end() && f->is_string()) item.file = f->get<std::string>();
        rendered.push_back(std::move(item));
      }

  // Every file is checked before the first one is written.
  if (auto dir = string_argument(args, "output_dir")) {
    bool overwrite = flag_argument(args, "overwrite");
    std::string stem = output_base_name(call);
    for (auto& item : rendered) {
      // A stem "report" and page 3 give "report-page-3.png". Only pages within the limit are
      // checked, since the others are not written.
      auto checked = check_output_dir(call, *dir, fmt::format("{}-page-{}.png", stem, item.page), overwrite);
      if (!checked) return std::unexpected(checked.error());
      item.target = std::move(*checked);
    }
  }

  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} pages at {} dpi.", rendered.size(), *dpi));
  if (total > rendered.size())
    lines.push_back(fmt::format(
        "Only the first {} of the {} rendered pages are returned (at most {} per call): pass pages to see the "
        "others.",
        rendered.size(), total, RENDER_PAGES_LIMIT));
  // Labels and images wait here because the loop still adds lines about created files, and
  // tool_result needs those lines complete.
  std::vector<OrderedJson> items;
  for (auto& item : rendered) {
    auto png = no_output_error(reply->outputs, item.file);
    if (!png) return std::unexpected(png.error());
    if (item.target) {
      auto created = created_file_text(*item.target, *png);
      // The call ends at the first failed write; files of earlier pages have been written by then.
      if (!created) return std::unexpected(created.error());
      lines.push_back(std::move(*created));
    }
    // Each image follows its own label, which is how the reader can match pictures to page
    // numbers.
    items.push_back(text_content(fmt::format("Page {}:", item.page)));
    items.push_back(image_content(base64_text(*png)));
  }
  ToolResult result = tool_result(lines, nullptr);
  for (auto& i : items) result.content.push_back(std::move(i));
  return result;
}

}  // namespace zanfo::mcp::server::arms
