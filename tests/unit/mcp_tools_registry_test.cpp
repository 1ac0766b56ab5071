// Each handler of the registry is the one of its own row: called by name, it
// asks the editor for its own tool's operation.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "mcp/server/call.h"
#include "mcp/tools/registry.h"
#include "support/test_env.h"

using namespace zanfo;
using namespace zanfo::mcp;

namespace {

// The first editor operation of each tool with a handler. A new handler adds
// its tool here.
const std::map<std::string_view, std::string> FIRST_OPERATION = {
    {"pdf_info", "info"},
    {"pdf_get_text", "getText"},
    {"pdf_render_page", "renderPage"},
    {"pdf_render_pages", "renderPages"},
    {"pdf_merge", "merge"},
    {"pdf_edit_pages", "editPages"},
    {"pdf_annotate", "annotate"},
    {"pdf_watermark", "watermark"},
    {"pdf_edit_text", "editText"},
    {"pdf_ocr", "ocr"},
    {"pdf_to_docx", "toDocx"},
    {"pdf_to_md", "toMarkdown"},
    {"pdf_extract_roi_xlsx", "extractTable"},
    {"pdf_get_form", "getForm"},
    {"pdf_fill_form", "fillForm"},
    {"pdf_get_comments", "getComments"},
    {"pdf_reply_comment", "replyComment"},
    {"pdf_split", "split"},
    {"images_to_pdf", "imagesToPdf"},
    {"pdf_compress", "compress"},
    {"pdf_text_blocks", "textBlocks"},
    {"pdf_move_text_block", "moveTextBlock"},
    {"pdf_layout_text_block", "layoutTextBlock"},
    {"pdf_redact", "redact"},
    {"pdf_entity_types", "entityTypes"},
    {"pdf_detect_entities", "detectEntities"},
    {"pdf_entities", "entities"},
    {"pdf_mark_entities", "markEntities"},
    {"pdf_mark_occurrence", "markOccurrence"},
    {"pdf_dismiss_entities", "dismissEntities"},
    {"pdf_add_area", "addArea"},
    {"pdf_update_area", "updateArea"},
    {"pdf_remove_marks", "removeMarks"},
    {"pdf_find_text", "findText"},
    {"pdf_apply_redaction", "applyRedaction"},
    {"pdf_entity_model", "entityModel"},
    {"pdf_anonymize", "info"},
};

}  // namespace

// Walks every row of the tool table, calls it by name through call_tool and compares the first
// operation the editor receives with FIRST_OPERATION. Two rows with swapped handlers would each
// ask for the other's operation, so the mix-up shows under the row's own name.
TEST(McpToolRegistry, EveryHandlerIsBoundToItsOwnRow) {
  test::TempHome home;
  test::TempDir tmp;
  auto root = std::filesystem::canonical(tmp.path());
  std::ofstream(root / "a.pdf") << "%PDF-1.4";
  server::McpServer srv;
  srv.roots = {root.string()};
  std::vector<std::string> asked;
  // The editor notes the operation and then fails, so a tool of several steps ends early:
  // pdf_anonymize is expected to start with "info". The lambda holds asked by reference.
  srv.editor = [&](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
    asked.push_back(call.operation);
    return std::unexpected(EditorError{"FAILED", "stop here"});
  };
  // One set of arguments every tool accepts.
  const std::string pdf = (root / "a.pdf").string();
  // One superset serves all tools. An argument a handler needs and does not find here makes it
  // fail before the editor is asked, which shows as an empty asked list below, so a new tool may
  // need a key added.
  const Json args = {{"path", pdf},
                     {"page", 1},
                     {"output_path", (root / "out.pdf").string()},
                     {"output_dir", root.string()},
                     {"inputs", Json::array({Json{{"path", pdf}}})},
                     {"images", Json::array({pdf})},
                     {"ranges", Json::array({"1"})},
                     {"operations", Json::array({Json{{"op", "remove"}, {"pages", "1"}}})},
                     {"annotations", Json::array({Json{{"page", 1}, {"type", "note"}}})},
                     {"values", Json{{"name", "x"}}},
                     {"mode", "find_replace"},
                     {"find", "a"},
                     {"replace", "b"},
                     {"text", "a"},
                     {"rect", Json::object()},
                     {"index", 0},
                     {"dx", 1},
                     {"width", 10},
                     {"action", "mark"},
                     {"texts", Json::array({"a"})},
                     {"ids", Json::array({"m1"})},
                     {"id", "m1"}};

  for (const auto& row : tools::tool_rows()) {
    SCOPED_TRACE(std::string(row.name));
    // asked is shared by all rows; without this, front() would still be the operation of the first
    // row that reached the editor.
    asked.clear();
    ASSERT_NE(row.handler, nullptr);
    auto r = server::call_tool(srv, row.name, args, server::RequestContext{});
    auto op = FIRST_OPERATION.find(row.name);
    // This branch comes before the table lookup is checked, so these three tools need no entry in
    // FIRST_OPERATION.
    if (row.name == "pdf_show" || row.name == "pdf_current_document" || row.name == "pdf_duplicate_current") {
      // They ask the desktop program first, which this server has no channel to.
      EXPECT_FALSE(r);
      EXPECT_TRUE(asked.empty());
      continue;
    }
    // Must stop the test here, because op is dereferenced below and an end iterator cannot be. It
    // ends the whole loop, so later rows go unchecked until the entry is added.
    ASSERT_NE(op, FIRST_OPERATION.end()) << "a handler without its first operation in the table";
    // front() needs a non-empty list. The message carries the tool's own error, which usually
    // names the argument it refused.
    ASSERT_FALSE(asked.empty()) << (r ? "no editor call" : r.error());
    EXPECT_EQ(asked.front(), op->second);
  }
  // The arguments are the ones the other tools accept, so the name alone is the reason for the
  // refusal.
  auto unknown = server::call_tool(srv, "pdf_nope", args, server::RequestContext{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown tool \"pdf_nope\".");
}
