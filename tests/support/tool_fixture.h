#pragma once
// A tool-call fixture: an MCP server whose editor channel is a stand-in that
// records the operations it is asked for and answers a set reply, with one
// authorized folder holding report.pdf.
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server/call.h"
#include "mcp/server/results.h"
#include "support/test_env.h"

namespace zanfo::test {

struct ToolFixture {
  TempHome home;
  TempDir tmp;
  fs::path root;
  mcp::server::McpServer server;
  std::vector<mcp::bridge::EditorCall> calls;
  mcp::bridge::EditorCallResult reply;
  std::optional<mcp::EditorError> failure;

  ToolFixture() {
    root = fs::canonical(tmp.path());
    std::ofstream(root / "report.pdf") << "%PDF-1.4";
    server.roots = {root.string()};
    server.editor = [this](const mcp::bridge::EditorCall& call)
        -> std::expected<mcp::bridge::EditorCallResult, mcp::EditorError> {
      calls.push_back(call);
      if (failure) return std::unexpected(*failure);
      return reply;
    };
  }
  std::string pdf() const { return (root / "report.pdf").string(); }
  // A file in the folder.
  std::string file(const std::string& name, const std::string& content = "x") const {
    std::ofstream(root / name) << content;
    return (root / name).string();
  }
  // The desktop program shows `name` in window "editor-1" (path "current").
  void current_document(const std::string& name) {
    server.live_current = [name](const std::shared_ptr<mcp::CancelSignal>&) -> std::expected<Json, mcp::EditorError> {
      return Json{{"label", "editor-1"}, {"name", name}, {"path", nullptr}};
    };
  }
  mcp::server::ToolOutcome run(const std::string& tool, Json args) {
    mcp::server::RequestContext ctx;
    return mcp::server::call_tool(server, tool, args, ctx);
  }
  static std::string text(const mcp::server::ToolResult& r, std::size_t i = 0) {
    return r.content.at(i)["text"].get<std::string>();
  }
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    auto j = text.find('\n', i);
    out.push_back(text.substr(i, j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace zanfo::test
