/*
 * Answers the calls an editor page makes about itself and the live operation running in its
 * window. The handlers for inputs, outputs, progress and replies look the call's id up in the
 * Host's pending map under pending_mu, where live_run registered it. An entry counts only when its
 * label is that of the sending window, so a page cannot reach another window's operation. Progress
 * and reply callbacks are taken out under the lock and run after it is released.
 */
#include "mcp/live/commands.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/table.h"
#include "mcp/bridge.h"
#include "mcp/input_file.h"
#include "mcp/live/host.h"
#include "mcp/page_call_args.h"
#include "mcp/server/resolve.h"
#include "platform/runtime.h"

namespace zanfo::mcp::live {

namespace {

using platform::CommandRequest;
using platform::Responder;

constexpr const char* NO_CALL_TEXT = "nessuna operazione MCP in corso con questo id in questa finestra";

// A null result means the request has been rejected here already, so the handler just returns.
std::shared_ptr<Host> host_of(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = app.state<Host>();
  if (!host) r.reject(commands::state_not_managed_text("host", req.name));
  return host;
}

// Inputs come canonical from the MCP side: a link on the way means the tree
// changed since it was checked, and is refused.
std::expected<std::string, std::string> read_input_path(const std::string& path) {
  auto resolved = server::resolve_path(path, server::Links::Refuse);
  if (!resolved) return std::unexpected(std::string(std::strerror(resolved.error())));
  auto fd = server::open_resolved_file(*resolved);
  if (!fd) return std::unexpected(std::string(std::strerror(fd.error())));
  // The size field stays 0: read_input_file takes the size from the descriptor itself.
  InputFile input{resolved->path, std::make_shared<util::Fd>(std::move(*fd)), resolved->folder};
  return read_input_file(input);
}

}  // namespace

void mcp_live_ready(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  auto info = read_ready_info(req);
  if (!info) return r.reject(info.error());
  // Information that cannot be converted falls back to a default EditorReady instead of a refusal,
  // and the window counts as ready all the same.
  EditorReady ready = editor_ready_from_json(**info).value_or(EditorReady{});
  {
    std::lock_guard l(host->ready_mu);
    // A later report from the same window replaces the earlier one, as after a reload.
    host->ready[req.window_label] = std::move(ready);
  }
  r.resolve(nullptr);
}

void mcp_live_read_input(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  auto asked = read_call_input(req);
  if (!asked) return r.reject(asked.error());
  std::string path;
  {
    std::lock_guard l(host->pending_mu);
    auto it = host->pending.find(asked->call);
    if (it == host->pending.end() || it->second.label != req.window_label) return r.reject(NO_CALL_TEXT);
    auto in = it->second.inputs.find(asked->token);
    if (in == it->second.inputs.end()) return r.reject(fmt::format("input sconosciuto: {}", asked->token));
    // Copied under the lock, since live_run may erase the entry while the file is still being
    // read.
    path = in->second;
  }
  // Read off the main thread, through descriptors (no link swapped in later
  // is followed past what was resolved).
  platform::runtime().spawn_blocking(platform::Pool::Files, [path, r] {
    auto bytes = read_input_path(path);
    if (bytes)
      r.resolve_bytes(std::move(*bytes));
    else
      r.reject(bytes.error());
  });
}

void mcp_live_write_output(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  auto out = read_call_output(req);
  if (!out) return r.reject(out.error());
  std::lock_guard l(host->pending_mu);
  auto it = host->pending.find(out->call);
  if (it == host->pending.end() || it->second.label != req.window_label) return r.reject(NO_CALL_TEXT);
  // A second write of one name replaces the first. live_run collects the outputs once it has its
  // answer, so the page must write them before it replies.
  it->second.outputs[std::move(out->name)] = *req.raw_body;
  r.resolve(nullptr);
}

void mcp_live_progress(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  auto p = read_call_progress(req);
  if (!p) return r.reject(p.error());
  ProgressSender send;
  {
    std::lock_guard l(host->pending_mu);
    auto it = host->pending.find(p->call);
    // A report for a call that is gone leaves send empty and is dropped, yet resolves normally; an
    // input or output for such a call is rejected.
    if (it != host->pending.end() && it->second.label == req.window_label) send = it->second.progress;
  }
  if (send) send(ProgressEvent{p->done, p->total, std::move(p->message)});
  r.resolve(nullptr);
}

void mcp_live_reply(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  auto got = read_call_reply(req);
  if (!got) return r.reject(got.error());
  std::function<void(LiveOutcome)> reply;
  {
    std::lock_guard l(host->pending_mu);
    auto it = host->pending.find(got->call);
    if (it != host->pending.end() && it->second.label == req.window_label) {
      // Moved out and cleared, so a call is answered once: a second reply, or a reload after this
      // one, finds nothing to call.
      reply = std::move(it->second.reply);
      it->second.reply = nullptr;
    }
  }
  if (reply) {
    if (got->ok)
      reply(got->result ? *got->result : Json(nullptr));
    else
      reply(got->error.value_or(EditorError{codes::INTERNAL, "unknown editor error"}));
  }
  r.resolve(nullptr);
}

}  // namespace zanfo::mcp::live
