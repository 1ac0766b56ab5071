#include "mcp/live/commands.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/table.h"
#include "mcp/bridge.h"
#include "mcp/input_file.h"
#include "mcp/live/host.h"
#include "mcp/server/resolve.h"
#include "platform/runtime.h"

namespace zanfo::mcp::live {

namespace {

using platform::CommandRequest;
using platform::Responder;

constexpr const char* NO_CALL_TEXT = "nessuna operazione MCP in corso con questo id in questa finestra";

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
  InputFile input{resolved->path, std::make_shared<util::Fd>(std::move(*fd)), resolved->folder};
  return read_input_file(input);
}

}  // namespace

void mcp_live_ready(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  const Json* info = commands::member(req, "info");
  if (req.is_raw() || !info) return r.reject(commands::missing_key(req, "info"));
  EditorReady ready = editor_ready_from_json(*info).value_or(EditorReady{});
  {
    std::lock_guard l(host->ready_mu);
    host->ready[req.window_label] = std::move(ready);
  }
  r.resolve(nullptr);
}

void mcp_live_read_input(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  auto call = commands::u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto token = commands::string_arg(req, "token");
  if (!token) return r.reject(token.error());
  std::string path;
  {
    std::lock_guard l(host->pending_mu);
    auto it = host->pending.find(*call);
    if (it == host->pending.end() || it->second.label != req.window_label) return r.reject(NO_CALL_TEXT);
    auto in = it->second.inputs.find(*token);
    if (in == it->second.inputs.end()) return r.reject(fmt::format("input sconosciuto: {}", *token));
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
  // The body first: the layer carries headers with raw bodies only.
  if (!req.is_raw()) return r.reject("il file va inviato come Uint8Array");
  auto call_text = commands::header(req, "x-zanfo-call");
  auto call = call_text ? bridge::parse_call_header(*call_text) : std::nullopt;
  if (!call) return r.reject("x-zanfo-call mancante");
  // The name as sent, as the hidden window's twin takes it.
  auto name = commands::header(req, "x-zanfo-output");
  if (!name || !bridge::is_plain_header_text(*name)) return r.reject("x-zanfo-output mancante");
  std::lock_guard l(host->pending_mu);
  auto it = host->pending.find(*call);
  if (it == host->pending.end() || it->second.label != req.window_label) return r.reject(NO_CALL_TEXT);
  it->second.outputs[std::string(*name)] = *req.raw_body;
  r.resolve(nullptr);
}

void mcp_live_progress(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  auto call = commands::u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto done = commands::number_arg(req, "done");
  if (!done) return r.reject(done.error());
  auto total = commands::opt_number_arg(req, "total");
  if (!total) return r.reject(total.error());
  auto message = commands::opt_string_arg(req, "message");
  if (!message) return r.reject(message.error());
  ProgressSender send;
  {
    std::lock_guard l(host->pending_mu);
    auto it = host->pending.find(*call);
    if (it != host->pending.end() && it->second.label == req.window_label) send = it->second.progress;
  }
  if (send) send(ProgressEvent{*done, *total, std::move(*message)});
  r.resolve(nullptr);
}

void mcp_live_reply(platform::Application& app, const CommandRequest& req, const Responder& r) {
  auto host = host_of(app, req, r);
  if (!host) return;
  auto call = commands::u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto ok = commands::bool_arg(req, "ok");
  if (!ok) return r.reject(ok.error());
  const Json* result = commands::member(req, "result");
  std::optional<EditorError> error;
  if (const Json* e = commands::member(req, "error"); e && !e->is_null()) {
    // Also as [code, message].
    auto read = e->is_array() && e->size() == 2 && (*e)[0].is_string() && (*e)[1].is_string()
                    ? std::expected<EditorError, std::string>(EditorError{(*e)[0].get<std::string>(), (*e)[1].get<std::string>()})
                    : editor_error_from_json(*e);
    if (!read) return r.reject(commands::invalid_args(req, "error", read.error()));
    error = std::move(*read);
  }
  std::function<void(LiveOutcome)> reply;
  {
    std::lock_guard l(host->pending_mu);
    auto it = host->pending.find(*call);
    if (it != host->pending.end() && it->second.label == req.window_label) {
      reply = std::move(it->second.reply);
      it->second.reply = nullptr;
    }
  }
  if (reply) {
    if (*ok)
      reply(result ? *result : Json(nullptr));
    else
      reply(error.value_or(EditorError{codes::INTERNAL, "unknown editor error"}));
  }
  r.resolve(nullptr);
}

}  // namespace zanfo::mcp::live
