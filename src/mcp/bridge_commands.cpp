/*
 * Answers the page's calls to the bridge. A body reads its arguments from the request, rejects
 * with the reader's error when they are bad, and otherwise passes them to the bridge and settles
 * the responder. One array of names and bodies feeds both ways in: the application's command
 * table, where with_state supplies the bridge, and serve_bridge_command, whose caller supplies it.
 * A spooled output comes in by its own function, since its body is no longer in the request.
 */
#include "mcp/bridge_commands.h"

#include "commands/args.h"
#include "mcp/bridge.h"
#include "mcp/page_call_args.h"
#include "platform/runtime.h"

namespace zanfo::mcp {

namespace {

using platform::CommandRequest;
using platform::Responder;
using BridgePtr = std::shared_ptr<bridge::Bridge>;

// Input files up to this size are read on the thread that serves the call.
constexpr std::uint64_t READ_AT_ONCE_BYTES = 256 * 1024;

void serve_ready(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  auto info = read_ready_info(req);
  if (!info) return r.reject(info.error());
  bridge::bridge_ready(*b, **info);
  r.resolve(nullptr);
}

void serve_reply(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  auto reply = read_call_reply(req);
  if (!reply) return r.reject(reply.error());
  // An absent result goes on as JSON null. A call that failed on the page (ok false) still
  // resolves here; only unreadable arguments reject.
  bridge::bridge_reply(*b, reply->call, reply->ok, reply->result ? *reply->result : Json(nullptr), reply->error);
  r.resolve(nullptr);
}

void serve_progress(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  auto p = read_call_progress(req);
  if (!p) return r.reject(p.error());
  bridge::bridge_progress(*b, p->call, p->done, p->total, std::move(p->message));
  r.resolve(nullptr);
}

void serve_read_input(const BridgePtr& b, const CommandRequest& req, const Responder& r) {
  auto asked = read_call_input(req);
  if (!asked) return r.reject(asked.error());
  auto input = bridge::bridge_find_input(*b, asked->call, asked->token);
  if (!input) return r.reject(input.error());
  // Read before the capture below moves the input out. 262144 bytes still count as small, 262145
  // go to the pool.
  bool small = input->size <= READ_AT_ONCE_BYTES;
  // Copies the responder and owns the input, since on the pool it may run after this function has
  // returned.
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
  auto out = read_call_output(req);
  if (!out) return r.reject(out.error());
  auto stored = bridge::bridge_write_output(*b, out->call, std::move(out->name), req.take_raw_body());
  if (!stored) return r.reject(stored.error());
  r.resolve(nullptr);
}

using Serve = void (*)(const BridgePtr&, const CommandRequest&, const Responder&);

commands::CommandFn on_bridge(Serve serve) { return commands::with_state<bridge::Bridge>("bridge", serve); }

// A new command's row goes here; the table and serve_bridge_command both loop over it.
const std::pair<const char*, Serve> BRIDGE_COMMANDS[] = {
    {"mcp_ready", serve_ready},
    {"mcp_reply", serve_reply},
    {"mcp_progress", serve_progress},
    {"mcp_read_input", serve_read_input},
    {"mcp_write_output", serve_write_output},
};

}  // namespace

const commands::CommandTable& mcp_command_table() {
  // Built on the first call and kept; the language makes that first call thread-safe.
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
      // True says the name was known; a failure of the call itself goes through the responder.
      serve(b, req, r);
      return true;
    }
  return false;
}

void serve_spooled_output(const BridgePtr& b, const CommandRequest& req, bridge::SpooledOutput output,
                          const Responder& r) {
  auto out = read_call_output(req);
  if (!out) return r.reject(out.error());
  auto stored = bridge::bridge_write_spooled(*b, out->call, std::move(out->name), std::move(output));
  if (!stored) return r.reject(stored.error());
  r.resolve(nullptr);
}

bool mcp_invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& responder) {
  return mcp_command_table().dispatch(app, req, responder);
}

}  // namespace zanfo::mcp
