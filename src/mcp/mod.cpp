#include "mcp/mod.h"

#include <iostream>
#include <string>

#include "mcp/bridge.h"
#include "platform/application.h"
#include "platform/runtime.h"

namespace zanfo::mcp {

std::shared_ptr<bridge::Bridge> manage_bridge(platform::Application& app) {
  auto b = std::make_shared<bridge::Bridge>();
  app.manage(b);
  return b;
}

// Stand-in until the MCP channels land: reads standard input to its end, then
// ends the process with code 0.
std::expected<void, std::string> setup_mcp_app(const McpSetupCapture& capture, platform::Application& app) {
  (void)capture;
  app.set_activation_policy(platform::ActivationPolicy::Accessory);
  platform::spawn_detached([&app] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    app.exit(0);
  });
  return {};
}

bool mcp_invoke_handler(platform::Application&, const platform::CommandRequest&, const platform::Responder&) {
  return false;
}

void on_mcp_run_event(platform::Application&, platform::RunEvent&) {}

}  // namespace zanfo::mcp
