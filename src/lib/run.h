#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo {

namespace platform {
class Application;
}
namespace context {
struct Context;
}

enum class RunMode { Desktop, Mcp };

// "--mcp" anywhere after the program path, compared byte for byte.
RunMode choose_run_mode(const std::vector<std::string>& args);

// Appends the pieces of the value split at ':' (empty pieces skipped).
void collect_mcp_roots(std::vector<std::string>& roots, std::string_view value);

// The MCP root list: "--root X" and "--root=X" after the program path, then
// the pieces of ZANFO_MCP_ROOTS (env_value, when present).
std::vector<std::string> mcp_root_list(const std::vector<std::string>& args, const char* env_value);

// The editor address with every "shell=zanfo-desktop" made "shell=zanfo-mcp".
std::string mcp_editor_address(std::string_view editor_url);

// True when an argument (the program path included) is exactly "--background".
bool background_start(const std::vector<std::string>& args);

// The process arguments as texts (invalid UTF-8 read lossily).
std::vector<std::string> process_args(int argc, char** argv);

// Registers the handlers and states of the mode on the application and
// answers its set-up step, without running the loop.
std::function<std::expected<void, std::string>()> prepare_run(platform::Application& app, const context::Context& ctx,
                                                              const std::vector<std::string>& args);

// Registers everything of the mode on the application and runs its loop.
// Answers the exit code, or the start-up failure.
std::expected<int, std::string> run_app(platform::Application& app, const context::Context& ctx,
                                        const std::vector<std::string>& args);

// The whole start-up. Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace zanfo
