/*
 * Connects the editor page in a hidden window with the MCP session through one shared Bridge.
 * Commands from the page enter at mcp_invoke_handler, which checks their arguments and passes them
 * to the bridge; page loads and the window's end reach it through hooks set in setup_mcp_window.
 * The session is started either by start_mcp_session_early or by setup_mcp_app, which skips it
 * when the capture already holds a session slot. Unless the capture brings its own bridge,
 * manage_bridge has to run before the window setup, which otherwise finds none and fails.
 */
#include "mcp/mod.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "context/url.h"
#include "mcp/bridge.h"
#include "mcp/server/session.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "util/log.h"

namespace zanfo::mcp {

namespace {

using platform::CommandRequest;
using platform::Responder;

// Names the kind of value that came, for the "invalid type" text of wrong_type. Signed and
// unsigned integers share one name, so -1 given for a u64 reads "invalid type: an integer,
// expected u64".
const char* found_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
  }
}

// The framework's refusals of missing or ill-typed arguments.
std::string invalid_args(const CommandRequest& req, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, req.name, reason);
}
// The command's name comes twice in the result: "invalid args `call` for command `mcp_reply`:
// command mcp_reply missing required key call".
std::string missing_key(const CommandRequest& req, std::string_view key) {
  return invalid_args(req, key, fmt::format("command {} missing required key {}", req.name, key));
}
std::string wrong_type(const CommandRequest& req, std::string_view key, const Json& v, std::string_view expected) {
  return invalid_args(req, key, fmt::format("invalid type: {}, expected {}", found_type(v), expected));
}

// Gives nullptr when the arguments are not an object, so required keys then read as missing. A key
// that is present with null gives a pointer to that null, and callers decide what it means. The
// pointer goes into req.args and must not outlive the request.
const Json* member(const CommandRequest& req, const char* key) {
  if (!req.args.is_object()) return nullptr;
  auto it = req.args.find(key);
  return it == req.args.end() ? nullptr : &*it;
}

std::expected<std::uint64_t, std::string> u64_arg(const CommandRequest& req, const char* key) {
  const Json* v = member(req, key);
  if (!v) return std::unexpected(missing_key(req, key));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A non-negative number may also be stored as signed, so 5 passes in either form. -1 is refused,
  // and so is 5.0, which is a float.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::unexpected(wrong_type(req, key, *v, "u64"));
}

std::expected<bool, std::string> bool_arg(const CommandRequest& req, const char* key) {
  const Json* v = member(req, key);
  if (!v) return std::unexpected(missing_key(req, key));
  if (!v->is_boolean()) return std::unexpected(wrong_type(req, key, *v, "a boolean"));
  return v->get<bool>();
}

std::expected<std::string, std::string> string_arg(const CommandRequest& req, const char* key) {
  const Json* v = member(req, key);
  if (!v) return std::unexpected(missing_key(req, key));
  if (!v->is_string()) return std::unexpected(wrong_type(req, key, *v, "a string"));
  return v->get<std::string>();
}

std::expected<double, std::string> number_arg(const CommandRequest& req, const char* key) {
  const Json* v = member(req, key);
  if (!v) return std::unexpected(missing_key(req, key));
  // Integers pass too and are converted, so 3 becomes 3.0.
  if (!v->is_number()) return std::unexpected(wrong_type(req, key, *v, "f64"));
  return v->get<double>();
}

std::expected<std::optional<double>, std::string> opt_number_arg(const CommandRequest& req, const char* key) {
  const Json* v = member(req, key);
  // An absent key and an explicit null both mean "not given"; the error side is kept for a value
  // of the wrong type.
  if (!v || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return std::unexpected(wrong_type(req, key, *v, "f64"));
  return std::optional<double>(v->get<double>());
}

std::expected<std::optional<std::string>, std::string> opt_string_arg(const CommandRequest& req, const char* key) {
  const Json* v = member(req, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(req, key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// Only the request's header name is lowered, so `name` must be given in lower case: "X-Zanfo-Call"
// matches "x-zanfo-call". The first match wins, and the value is returned as a copy.
std::optional<std::string> header(const CommandRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == static_cast<unsigned char>(name[i]);
    if (same) return v;
  }
  return std::nullopt;
}

void serve_ready(bridge::Bridge& b, const CommandRequest& req, const Responder& r) {
  // A present null passes as info; just a missing key is refused.
  const Json* info = member(req, "info");
  if (!info) return r.reject(missing_key(req, "info"));
  bridge::bridge_ready(b, *info);
  r.resolve(nullptr);
}

void serve_reply(bridge::Bridge& b, const CommandRequest& req, const Responder& r) {
  // Arguments are read one by one and the first bad one ends the request, so the bridge is not
  // touched by a reply that is partly valid.
  auto call = u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto ok = bool_arg(req, "ok");
  if (!ok) return r.reject(ok.error());
  const Json* result = member(req, "result");
  std::optional<EditorError> error;
  // A null error is the same as none. One that cannot be read rejects the command rather than
  // being dropped, and the call then gets no reply from this request.
  if (const Json* e = member(req, "error"); e && !e->is_null()) {
    auto read = editor_error_from_json(*e);
    if (!read) return r.reject(invalid_args(req, "error", read.error()));
    error = std::move(*read);
  }
  // A missing result is passed on as null. ok, result and error go on together; whether they fit
  // each other is not checked here.
  bridge::bridge_reply(b, *call, *ok, result ? *result : Json(nullptr), error);
  r.resolve(nullptr);
}

void serve_progress(bridge::Bridge& b, const CommandRequest& req, const Responder& r) {
  auto call = u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto done = number_arg(req, "done");
  if (!done) return r.reject(done.error());
  auto total = opt_number_arg(req, "total");
  if (!total) return r.reject(total.error());
  auto message = opt_string_arg(req, "message");
  if (!message) return r.reject(message.error());
  // *total is itself an optional: the outer layer, tested above, held the type error, the inner
  // one says whether a total was given.
  bridge::bridge_progress(b, *call, *done, *total, std::move(*message));
  r.resolve(nullptr);
}

void serve_read_input(const std::shared_ptr<bridge::Bridge>& b, const CommandRequest& req, const Responder& r) {
  // Both arguments are checked before the work is handed over, so bad ones are refused at once
  // without taking a blocking thread.
  auto call = u64_arg(req, "call");
  if (!call) return r.reject(call.error());
  auto token = string_arg(req, "token");
  if (!token) return r.reject(token.error());
  // The file is read off the main thread; the answer goes back from there.
  platform::runtime().spawn_blocking([b, id = *call, token = std::move(*token), r] {
    auto bytes = bridge::bridge_read_input(*b, id, token);
    if (bytes)
      r.resolve_bytes(std::move(*bytes));
    else
      r.reject(bytes.error());
  });
}

void serve_write_output(bridge::Bridge& b, const CommandRequest& req, const Responder& r) {
  // The body first: the layer carries request headers with raw bodies only,
  // so a JSON body never has them and would otherwise hear of the header.
  if (!req.is_raw()) return r.reject("il file va inviato come Uint8Array");
  auto call_text = header(req, "x-zanfo-call");
  // A missing header and one that does not parse both end as nullopt and get the same refusal.
  auto call = call_text ? bridge::parse_call_header(*call_text) : std::nullopt;
  if (!call) return r.reject("x-zanfo-call mancante");
  auto name = header(req, "x-zanfo-output");
  // The text check comes before the name reaches the bridge; a name that fails it is reported like
  // a missing one.
  if (!name || !bridge::is_plain_header_text(*name)) return r.reject("x-zanfo-output mancante");
  auto stored = bridge::bridge_write_output(b, *call, std::move(*name), *req.raw_body);
  if (!stored) return r.reject(stored.error());
  r.resolve(nullptr);
}

}  // namespace

// Takes the given bridge or makes one, and registers it so that app.state finds it later. The
// returned pointer is the registered bridge.
std::shared_ptr<bridge::Bridge> manage_bridge(platform::Application& app, std::shared_ptr<bridge::Bridge> bridge) {
  auto b = bridge ? std::move(bridge) : bridge::Bridge::create();
  if (!app.manage(b)) {
    util::log_line("state bridge::Bridge is already managed");
    // Going on would return a bridge other than the one mcp_invoke_handler finds, and the page's
    // replies would miss whoever waits on this one.
    std::abort();
  }
  return b;
}

std::expected<void, std::string> setup_mcp_window(const McpSetupCapture& capture, platform::Application& app) {
  app.set_activation_policy(platform::ActivationPolicy::Accessory);
  // A bad address fails here, before hooks are set or a window is made.
  if (!context::parse_url(capture.editor_address)) return std::unexpected(std::string("url editor non valido"));
  // The capture's bridge goes first. It should be the managed one as well, because
  // mcp_invoke_handler looks in app.state: with two bridges, page loads would reach one and
  // replies the other.
  std::shared_ptr<bridge::Bridge> b = capture.bridge ? capture.bridge : app.state<bridge::Bridge>();
  if (!b) return std::unexpected(std::string("bridge::Bridge is not managed"));

  // Hooks first, so that the window's first load is seen.
  app.set_page_load_handler([&app, b](const platform::PageLoadEvent& ev) {
    // The handler is set for the whole application, so loads of other windows are passed over by
    // label. It holds `app` by reference, which must outlive it, and shares ownership of the
    // bridge.
    if (ev.label == bridge::MCP_EDITOR_LABEL) bridge::mcp_editor_on_page_load(*b, app, ev);
  });
  // No label test here: on_mcp_window_event makes its own.
  app.set_window_event_handler([&app, b](platform::WindowEvent& ev) { on_mcp_window_event(app, *b, ev); });

  platform::WindowOptions opts;
  // Both hooks compare against this label; under another one the page's loads and the window's end
  // would go unnoticed.
  opts.label = bridge::MCP_EDITOR_LABEL;
  opts.url = capture.editor_address;
  opts.title = "Zanfo MCP";
  opts.visible = false;
  opts.focused = false;
  opts.user_agent = capture.user_agent;
  opts.init_scripts = {std::string(bridge::mcp_bridge_host_script())};
  if (auto w = app.create_window(opts); !w) return std::unexpected(w.error());
  return {};
}

// Starts the session before there is an application to attach. The bridge and the slot are stored
// in the capture, so that the later window setup uses the same bridge and setup_mcp_app does not
// start a second session.
void start_mcp_session_early(McpSetupCapture& capture) {
  if (!capture.bridge) capture.bridge = bridge::Bridge::create();
  capture.session_app = std::make_shared<server::AppSlot>();
  server::start_mcp_session(server::make_mcp_server(capture.session_app, capture.bridge, capture.roots));
}

std::expected<void, std::string> setup_mcp_app(const McpSetupCapture& capture, platform::Application& app) {
  // The window comes first: when it fails, no session is started here.
  if (auto r = setup_mcp_window(capture, app); !r) return r;
  if (capture.session_app) return {};
  // Cannot be null at this point, since setup_mcp_window makes the same choice and fails without a
  // bridge.
  std::shared_ptr<bridge::Bridge> b = capture.bridge ? capture.bridge : app.state<bridge::Bridge>();
  auto slot = std::make_shared<server::AppSlot>();
  (void)slot->attach(app);
  // The server state carries this process's trace; the session runs on its own.
  server::start_mcp_session(server::make_mcp_server(slot, b, capture.roots));
  return {};
}

// False means the name is not one of these commands and the responder is untouched, so the caller
// can look elsewhere. True means the request is taken, even when it is rejected or, for
// mcp_read_input, answered later from another thread.
bool mcp_invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& responder) {
  const std::string& n = req.name;
  // Keep this list and the chain below in step: the last else takes whatever is left, so a name
  // added here alone would be run as mcp_write_output.
  if (n != "mcp_ready" && n != "mcp_reply" && n != "mcp_progress" && n != "mcp_read_input" &&
      n != "mcp_write_output")
    return false;
  auto b = app.state<bridge::Bridge>();
  if (!b) {
    responder.reject(fmt::format("state not managed for field `bridge` on command `{}`", n));
    return true;
  }
  // serve_read_input gets the shared pointer, since its task may outlast this call; the others
  // finish with the bridge before returning and take a reference.
  if (n == "mcp_ready")
    serve_ready(*b, req, responder);
  else if (n == "mcp_reply")
    serve_reply(*b, req, responder);
  else if (n == "mcp_progress")
    serve_progress(*b, req, responder);
  else if (n == "mcp_read_input")
    serve_read_input(b, req, responder);
  else
    serve_write_output(*b, req, responder);
  return true;
}

void on_mcp_run_event(platform::Application&, platform::RunEvent&) {}

void on_mcp_window_event(platform::Application& app, bridge::Bridge& b, platform::WindowEvent& ev) {
  // Other windows and other kinds of event do not end the process.
  if (ev.label != bridge::MCP_EDITOR_LABEL || ev.kind != platform::WindowEventKind::Destroyed) return;
  // Nothing can answer any more: wake every waiter before the exit.
  b.editor_state.close();
  {
    // The lock keeps the map from changing under the loop, and its scope ends before the exit. The
    // entries stay in the map; just their reply ends are dropped.
    std::lock_guard l(b.pending_mu);
    for (auto& [id, call] : b.pending_calls) call.reply.reset();
  }
  app.exit(0);
}

}  // namespace zanfo::mcp
