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
};

}  // namespace

TEST(McpToolRegistry, EveryHandlerIsBoundToItsOwnRow) {
  test::TempHome home;
  test::TempDir tmp;
  auto root = std::filesystem::canonical(tmp.path());
  std::ofstream(root / "a.pdf") << "%PDF-1.4";
  server::McpServer srv;
  srv.roots = {root.string()};
  std::vector<std::string> asked;
  srv.editor = [&](const bridge::EditorCall& call) -> std::expected<bridge::EditorCallResult, EditorError> {
    asked.push_back(call.operation);
    return std::unexpected(EditorError{"FAILED", "stop here"});
  };
  const Json args = {{"path", (root / "a.pdf").string()}, {"page", 1}};

  for (const auto& row : tools::tool_rows()) {
    SCOPED_TRACE(std::string(row.name));
    asked.clear();
    auto r = server::call_tool(srv, row.name, args, server::RequestContext{});
    auto op = FIRST_OPERATION.find(row.name);
    if (!row.handler) {
      EXPECT_EQ(op, FIRST_OPERATION.end());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), server::not_available_text(row.name));
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_NE(op, FIRST_OPERATION.end()) << "a handler without its first operation in the table";
    ASSERT_FALSE(asked.empty()) << (r ? "no editor call" : r.error());
    EXPECT_EQ(asked.front(), op->second);
  }
  auto unknown = server::call_tool(srv, "pdf_nope", args, server::RequestContext{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown tool \"pdf_nope\".");
}
