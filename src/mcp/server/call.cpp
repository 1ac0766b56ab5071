#include "mcp/server/call.h"

#include <fmt/format.h>

#include "mcp/server/arms/reading.h"
#include "mcp/server/folders.h"
#include "mcp/server/notify.h"
#include "mcp/server/paths.h"
#include "mcp/tools/catalogue.h"

namespace zanfo::mcp::server {

const std::vector<ArmRow>& tool_arms() {
  static const std::vector<ArmRow> rows = [] {
    // Every catalogue name has a row; the arms of later families plug in here.
    std::vector<ArmRow> out;
    for (auto name : tools::catalogue_names()) out.push_back({name, nullptr});
    auto set = [&](std::string_view name, ToolArm arm) {
      for (auto& r : out)
        if (r.name == name) r.arm = arm;
    };
    set("pdf_info", arms::pdf_info);
    set("pdf_get_text", arms::pdf_get_text);
    set("pdf_render_page", arms::pdf_render_page);
    set("pdf_render_pages", arms::pdf_render_pages);
    return out;
  }();
  return rows;
}

ErrorText not_available_text(std::string_view name) {
  return fmt::format("The tool \"{}\" is not available in this version of Zanfo PDF yet.", name);
}

ToolOutcome call_tool(McpServer& server, std::string_view name, const Json& args, const RequestContext& ctx) {
  ToolCall call;
  call.authorized_folders = authorized_folders(server, ctx);
  for (const auto& row : tool_arms()) {
    if (row.name != name) continue;
    if (!row.arm) return std::unexpected(not_available_text(name));
    return row.arm(server, call, ctx, args);
  }
  return std::unexpected(fmt::format("Unknown tool \"{}\".", name));
}

Outcome<bridge::EditorCallResult> run_editor(McpServer& server, const ToolCall& call, const RequestContext& ctx,
                                             std::string_view operation, Json args) {
  bridge::EditorCall ec;
  ec.operation = std::string(operation);
  ec.args = std::move(args);
  ec.inputs = call.input_files;
  ec.cancel = ctx.cancel;
  ec.working_copy = call.working_copy;
  ec.live_window = call.live_window;
  ec.based_on = call.based_on;
  auto forwarder = spawn_progress_forwarder(ctx);
  if (forwarder) ec.progress = forwarder->sink();
  std::expected<bridge::EditorCallResult, EditorError> r =
      server.editor ? server.editor(ec)
                    : std::unexpected(EditorError{codes::UNAVAILABLE, "The Zanfo editor page is not open."});
  // Every report of the operation goes out before its answer.
  if (forwarder) forwarder->finish();
  if (!r) return std::unexpected(error_code_hint(r.error()));
  return std::move(*r);
}

}  // namespace zanfo::mcp::server
