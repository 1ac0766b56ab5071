#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/events.h"
#include "platform/window.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace mcp {
namespace bridge {
struct Bridge;
}
namespace server {
class AppSlot;
}

// What run hands to the MCP set-up step, in this order.
struct McpSetupCapture {
  std::string editor_address;
  std::string user_agent;
  std::vector<std::string> roots;
  std::shared_ptr<bridge::Bridge> bridge;
};

// Registers the bridge on the application: the given one, or a new one.
std::shared_ptr<bridge::Bridge> manage_bridge(platform::Application& app,
                                              std::shared_ptr<bridge::Bridge> bridge = nullptr);

// The MCP set-up step in one process: the hidden window "mcp-editor" on the
// editor address, its page-load and window-event hooks, the trace, and the
// session task.
std::expected<void, std::string> setup_mcp_app(const McpSetupCapture& capture, platform::Application& app);
// Its first part, without the session: policy, address check, hooks, window.
std::expected<void, std::string> setup_mcp_window(const McpSetupCapture& capture, platform::Application& app);
// The hidden window "mcp-editor" as it is built.
platform::WindowOptions mcp_editor_window_options(const McpSetupCapture& capture);

// Blocks SIGTERM and SIGINT in the calling thread and the threads it starts
// afterwards, so that they reach the one thread that waits for them.
void block_termination_signals();

// The MCP mode's session process: starts the engine process (the hidden
// window) and the session, and gives the exit code once the session ends,
// the window closes or SIGTERM or SIGINT comes (blocked first, with
// block_termination_signals, before any thread started).
int run_mcp_session_process(const McpSetupCapture& capture);

void on_mcp_run_event(platform::Application& app, platform::RunEvent& ev);

// Window events of the MCP application (installed by setup_mcp_app): the
// destruction of "mcp-editor" closes the bridge and exits with code 0.
void on_mcp_window_event(platform::Application& app, bridge::Bridge& bridge, platform::WindowEvent& ev);

}  // namespace mcp
}  // namespace zanfo
