#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/commands.h"
#include "platform/events.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace mcp {
namespace bridge {
struct Bridge;
}

// What run hands to the MCP set-up step, in this order.
struct McpSetupCapture {
  std::string editor_address;
  std::string user_agent;
  std::vector<std::string> roots;
  std::shared_ptr<bridge::Bridge> bridge;
};

std::shared_ptr<bridge::Bridge> manage_bridge(platform::Application& app);

std::expected<void, std::string> setup_mcp_app(const McpSetupCapture& capture, platform::Application& app);

// Serves the five bridge commands; false for any other name.
bool mcp_invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                        const platform::Responder& responder);

void on_mcp_run_event(platform::Application& app, platform::RunEvent& ev);

}  // namespace mcp
}  // namespace zanfo
