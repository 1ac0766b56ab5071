#pragma once
// The Preferences, MCP console and support windows: one per label, built on
// the main thread, brought forward when open; and the request by which the
// console asks the Preferences page for its MCP tab.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.h"
#include "platform/events.h"

namespace zanfo {
namespace platform {
class Application;
}
}  // namespace zanfo

namespace zanfo::menu {

inline constexpr const char* PREFERENCES_LABEL = "preferences";
inline constexpr const char* PREFERENCES_URL = "zanfo://localhost/preferenze";
inline constexpr const char* MCP_CONSOLE_LABEL = "mcp-console";
inline constexpr const char* MCP_CONSOLE_URL = "zanfo://localhost/console-mcp";
inline constexpr const char* SUPPORT_LABEL = "support";

std::string preferences_title();

// Post the window's opening to the main thread; an error text when the loop is gone.
std::expected<void, std::string> show_preferences_window(platform::Application& app);
std::expected<void, std::string> open_mcp_console(platform::Application& app);

// Main thread: open the window or bring the open one forward; failures are logged.
void build_preferences_window(platform::Application& app);
// The Preferences window's event handler: its page reads its state again
// whenever the window gains focus.
void reload_preferences_on_focus(platform::Application& app, const platform::WindowEvent& ev);
void open_mcp_console_window(platform::Application& app);
void open_support_window(platform::Application& app, const std::string& type, const std::string& source);

std::string support_window_url(const std::string& type, const std::string& source);

// Records a new MCP-tab request and answers its sequence number.
std::uint64_t record_mcp_tab_request();
// The sequence number of a request at most 9 whole seconds old, else none.
std::optional<std::uint64_t> mcp_tab_request_sequence();

// Commands mcp_open_preferences and mcp_open_console, on the async runtime.
void mcp_open_preferences(platform::Application& app, const platform::CommandRequest& req,
                          const platform::Responder& r);
void mcp_open_console(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);

}  // namespace zanfo::menu
