/*
 * Takes a tool call from its name to the tool's handler, and from there to the editor. call_tool
 * starts each call with a fresh ToolCall that holds the authorized folders; the handler adds
 * inputs, working copy and live window, then calls run_editor. run_editor copies that record into
 * the editor's request, so whatever is recorded later does not reach the operation.
 */
#include "mcp/server/call.h"

#include <fmt/format.h>

#include "mcp/prefs.h"
#include "mcp/server/folders.h"
#include "mcp/server/notify.h"
#include "mcp/server/paths.h"
#include "mcp/server/strings.h"
#include "mcp/tools/registry.h"

namespace zanfo::mcp::server {

ToolOutcome call_tool(McpServer& server, std::string_view name, const Json& args, const RequestContext& ctx) {
  return call_tool(server, name, args, ctx, load_mcp_settings().folders);
}

ToolOutcome call_tool(McpServer& server, std::string_view name, const Json& args, const RequestContext& ctx,
                      std::vector<std::string> settings_folders) {
  // Looked up first, so an unknown name is refused before any folders are gathered or the client
  // is asked for its roots.
  const tools::ToolRow* row = tools::find_tool_row(name);
  if (!row) return std::unexpected(fmt::format("Unknown tool \"{}\".", quoted_argument(name)));
  // Before anything is read or written: a NUL would end the path early.
  if (auto refused = nul_in_path_arguments(args)) return std::unexpected(*refused);
  ToolCall call;
  call.authorized_folders = call_folders(server, ctx, std::move(settings_folders));
  return row->handler(server, call, ctx, args);
}

Outcome<bridge::EditorCallResult> run_editor(McpServer& server, const ToolCall& call, const RequestContext& ctx,
                                             std::string_view operation, Json args) {
  if (auto total = check_call_inputs(call); !total) return std::unexpected(total.error());
  bridge::EditorCall ec;
  ec.operation = std::string(operation);
  ec.args = std::move(args);
  ec.inputs = call.input_files;
  ec.cancel = ctx.cancel;
  ec.working_copy = call.working_copy;
  ec.live_window = call.live_window;
  ec.based_on = call.based_on;
  ec.output_folders = call.output_folders;
  auto forwarder = spawn_progress_forwarder(ctx);
  // Without a forwarder the operation runs the same way, just with no progress sink.
  if (forwarder) ec.progress = forwarder->sink();
  std::expected<bridge::EditorCallResult, EditorError> r =
      server.editor ? server.editor(ec)
                    : std::unexpected(EditorError{codes::UNAVAILABLE, "The Zanfo editor page is not open."});
  // Every report of the operation goes out before its answer.
  if (forwarder) forwarder->finish();
  // A missing editor takes the same way out as a failed operation, so both messages pass through
  // error_code_hint.
  if (!r) return std::unexpected(error_code_hint(r.error()));
  return std::move(*r);
}

}  // namespace zanfo::mcp::server
