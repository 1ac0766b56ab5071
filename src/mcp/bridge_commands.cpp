#include "mcp/bridge_commands.h"

#include "commands/args.h"
#include "mcp/bridge.h"
#include "platform/runtime.h"

namespace zanfo::mcp {

namespace {

using commands::bool_arg;
using commands::header;
using commands::invalid_args;
using commands::member;
using commands::missing_key;
using commands::number_arg;
using commands::opt_number_arg;
using commands::opt_string_arg;
using commands::string_arg;
using commands::u64_arg;
using platform::CommandRequest;
using platform::Responder;
using BridgePtr = std::shared_ptr<bridge::Bridge>;

// Input files up to this size are read on the thread that serves the call.
constexpr std::uint64_t READ_AT_ONCE_BYTES = 256 * 1024;

void serve_ready(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  const Json* info = member(req, "info");
  if (!info) return r.reject(missing_key(req, "info"));
  bridge::bridge_ready(*b, *info);
  r.resolve(nullptr);
}

void serve_reply(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  auto call = u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto ok = bool_arg(req, "ok");
  if (!ok) return r.reject(ok.error());
  const Json* result = member(req, "result");
  std::optional<EditorError> error;
  if (const Json* e = member(req, "error"); e && !e->is_null()) {
    auto read = editor_error_from_json(*e);
    if (!read) return r.reject(invalid_args(req, "error", read.error()));
    error = std::move(*read);
  }
  bridge::bridge_reply(*b, *call, *ok, result ? *result : Json(nullptr), error);
  r.resolve(nullptr);
}

void serve_progress(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  auto call = u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto done = number_arg(req, "done");
  if (!done) return r.reject(done.error());
  auto total = opt_number_arg(req, "total");
  if (!total) return r.reject(total.error());
  auto message = opt_string_arg(req, "message");
  if (!message) return r.reject(message.error());
  bridge::bridge_progress(*b, *call, *done, *total, std::move(*message));
  r.resolve(nullptr);
}

void serve_read_input(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  auto call = u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto token = string_arg(req, "token");
  if (!token) return r.reject(token.error());
  auto input = bridge::bridge_find_input(*b, *call, *token);
  if (!input) return r.reject(input.error());
  bool small = input->size <= READ_AT_ONCE_BYTES;
  auto read = [r, input = std::move(*input)] {
    auto bytes = bridge::bridge_read_found(input);
    if (bytes)
      r.resolve_bytes(std::move(*bytes));
    else
      r.reject(bytes.error());
  };
  // A small file is read at once. A larger one is read off this thread,
  // which carries the page's other calls; the answer goes back from there.
  if (small) return read();
  platform::runtime().spawn_blocking(platform::Pool::Files, std::move(read));
}

void serve_write_output(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  // The body first: the layer carries request headers with raw bodies only,
  // so a JSON body never has them and would otherwise hear of the header.
  if (!req.is_raw()) return r.reject("il file va inviato come Uint8Array");
  auto call_text = header(req, "x-zanfo-call");
  auto call = call_text ? bridge::parse_call_header(*call_text) : std::nullopt;
  if (!call) return r.reject("x-zanfo-call mancante");
  auto name = header(req, "x-zanfo-output");
  if (!name || !bridge::is_plain_header_text(*name)) return r.reject("x-zanfo-output mancante");
  auto stored = bridge::bridge_write_output(*b, *call, std::move(*name), req.take_raw_body());
  if (!stored) return r.reject(stored.error());
  r.resolve(nullptr);
}

using Serve = void (*)(const BridgePtr&, const CommandRequest&, const Responder&);

commands::CommandFn on_bridge(Serve serve) { return commands::with_state<bridge::Bridge>("bridge", serve); }

const std::pair<const char*, Serve> BRIDGE_COMMANDS[] = {
    {"mcp_ready", serve_ready},
    {"mcp_reply", serve_reply},
    {"mcp_progress", serve_progress},
    {"mcp_read_input", serve_read_input},
    {"mcp_write_output", serve_write_output},
};

}  // namespace

const commands::CommandTable& mcp_command_table() {
  static const commands::CommandTable table = [] {
    std::vector<commands::CommandRow> rows;
    for (const auto& [name, serve] : BRIDGE_COMMANDS) rows.push_back({name, on_bridge(serve)});
    return commands::CommandTable(std::move(rows));
  }();
  return table;
}

bool serve_bridge_command(const std::shared_ptr<bridge::Bridge>& b, const CommandRequest& req, const Responder& r) {
  for (const auto& [name, serve] : BRIDGE_COMMANDS)
    if (req.name == name) {
      serve(b, req, r);
      return true;
    }
  return false;
}

bool mcp_invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& responder) {
  return mcp_command_table().dispatch(app, req, responder);
}

}  // namespace zanfo::mcp
