#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/events.h"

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
  // Set by start_mcp_session_early: the session runs already and gets the
  // application through this slot. Null: setup_mcp_app starts the session.
  std::shared_ptr<server::AppSlot> session_app;
};

// Registers the bridge on the application: the given one, or a new one.
std::shared_ptr<bridge::Bridge> manage_bridge(platform::Application& app,
                                              std::shared_ptr<bridge::Bridge> bridge = nullptr);

// Starts the session before the application exists, so that initialize is
// answered while the toolkit loads: makes capture.bridge (when null) and
// capture.session_app. The caller attaches the application to the slot.
void start_mcp_session_early(McpSetupCapture& capture);

// The MCP set-up step: the hidden window "mcp-editor" on the editor address,
// its page-load and window-event hooks, the trace, and the session task
// (unless it was started early).
std::expected<void, std::string> setup_mcp_app(const McpSetupCapture& capture, platform::Application& app);
// Its first part, without the session: policy, address check, hooks, window.
std::expected<void, std::string> setup_mcp_window(const McpSetupCapture& capture, platform::Application& app);

void on_mcp_run_event(platform::Application& app, platform::RunEvent& ev);

// Window events of the MCP application (installed by setup_mcp_app): the
// destruction of "mcp-editor" closes the bridge and exits with code 0.
void on_mcp_window_event(platform::Application& app, bridge::Bridge& bridge, platform::WindowEvent& ev);

}  // namespace mcp
}  // namespace zanfo
