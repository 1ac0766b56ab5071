#pragma once
// The MCP session over standard input and output.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcp/server/state.h"
#include "mcp/server/transport.h"

namespace zanfo::platform {
class Application;
}

namespace zanfo::mcp::server {

// The live channel's client in the server: live_call for every request, and
// the run and current requests the editor calls and path "current" use.
void install_live_client(McpServer& server, LiveCall call);

// The server state of an MCP process: the application's slot (its exit ends
// the process; editor calls wait for it), the shared bridge, the start-up
// folders (--root, ZANFO_MCP_ROOTS) as given; the trace of this process and
// the bridge's editor_call.
std::shared_ptr<McpServer> make_mcp_server(std::shared_ptr<AppSlot> app, std::shared_ptr<bridge::Bridge> bridge,
                                           std::vector<std::string> roots);
// The same for the session process, whose hidden editor page is in the
// engine process: `end_process` ends the process with the code.
std::shared_ptr<McpServer> make_mcp_server(std::shared_ptr<bridge::EditorPage> page,
                                           std::shared_ptr<bridge::Bridge> bridge, std::vector<std::string> roots,
                                           std::function<void(int)> end_process);

// The session, from the first byte to the end: the start phase, then every
// request in a task of its own until the input ends. Then the trace's end
// record and server->end_process(0). Returns when the session is over.
void run_mcp_session(std::shared_ptr<McpServer> server, std::unique_ptr<LineTransport> transport = stdio_transport());

// Runs run_mcp_session on a thread of its own (standard input and output)
// and returns at once.
void start_mcp_session(std::shared_ptr<McpServer> server);

// The diagnostic line of a start that failed.
std::string start_failure_line(std::string_view reason);

}  // namespace zanfo::mcp::server
