#include "mcp/run_mode.h"

#include <cstdlib>
#include <string>

#include "context/url.h"
#include "mcp/bridge.h"
#include "mcp/server/outputs.h"
#include "mcp/server/session.h"
#include "platform/application.h"
#include "util/log.h"

namespace zanfo::mcp {

std::shared_ptr<bridge::Bridge> manage_bridge(platform::Application& app, std::shared_ptr<bridge::Bridge> bridge) {
  auto b = bridge ? std::move(bridge) : bridge::Bridge::create();
  if (!app.manage(b)) {
    util::log_line("state bridge::Bridge is already managed");
    std::abort();
  }
  return b;
}

std::expected<void, std::string> setup_mcp_window(const McpSetupCapture& capture, platform::Application& app) {
  app.set_activation_policy(platform::ActivationPolicy::Accessory);
  if (!context::parse_url(capture.editor_address)) return std::unexpected(std::string("url editor non valido"));
  std::shared_ptr<bridge::Bridge> b = capture.bridge ? capture.bridge : app.state<bridge::Bridge>();
  if (!b) return std::unexpected(std::string("bridge::Bridge is not managed"));

  // Hooks first, so that the window's first load is seen.
  app.set_page_load_handler([&app, b](const platform::PageLoadEvent& ev) {
    if (ev.label == bridge::MCP_EDITOR_LABEL) bridge::mcp_editor_on_page_load(*b, app, ev);
  });
  app.set_window_event_handler([&app, b](platform::WindowEvent& ev) { on_mcp_window_event(app, *b, ev); });
  b->set_page_loader([&app, address = capture.editor_address] {
    if (auto w = app.get_window(bridge::MCP_EDITOR_LABEL)) w->navigate(address);
  });

  platform::WindowOptions opts;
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

void start_mcp_session_early(McpSetupCapture& capture) {
  if (!capture.bridge) capture.bridge = bridge::Bridge::create();
  capture.session_app = std::make_shared<server::AppSlot>();
  server::start_mcp_session(server::make_mcp_server(capture.session_app, capture.bridge, capture.roots));
}

std::expected<void, std::string> setup_mcp_app(const McpSetupCapture& capture, platform::Application& app) {
  if (auto r = setup_mcp_window(capture, app); !r) return r;
  if (capture.session_app) return {};
  std::shared_ptr<bridge::Bridge> b = capture.bridge ? capture.bridge : app.state<bridge::Bridge>();
  auto slot = std::make_shared<server::AppSlot>();
  (void)slot->attach(app);
  // The server state carries this process's trace; the session runs on its own.
  server::start_mcp_session(server::make_mcp_server(slot, b, capture.roots));
  return {};
}

void on_mcp_run_event(platform::Application&, platform::RunEvent& ev) {
  // SIGTERM and the session's own end both come here: outputs being written
  // are stopped and their temporary files removed before the process ends.
  if (ev.kind == platform::RunEventKind::ExitRequested) server::end_output_writes(server::OUTPUT_WRITES_GRACE);
}

void on_mcp_window_event(platform::Application& app, bridge::Bridge& b, platform::WindowEvent& ev) {
  if (ev.label != bridge::MCP_EDITOR_LABEL) return;
  if (ev.kind == platform::WindowEventKind::WebProcessEnded) return bridge::mcp_editor_process_ended(b);
  if (ev.kind != platform::WindowEventKind::Destroyed) return;
  // Nothing can answer any more: wake every waiter before the exit.
  b.set_page_loader(nullptr);
  b.editor_state.close();
  {
    std::lock_guard l(b.pending_mu);
    for (auto& [id, call] : b.pending_calls) call.reply.reset();
  }
  app.exit(0);
}

}  // namespace zanfo::mcp
