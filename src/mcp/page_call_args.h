#pragma once
// The arguments of the commands an editor page sends about an MCP call, read
// the same for the hidden editor's bridge and for the live host's windows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mcp/records.h"
#include "platform/commands.h"
#include "util/json.h"

namespace zanfo::mcp {

// mcp_reply: the outcome of a call.
struct CallReply {
  std::uint64_t call = 0;
  bool ok = false;
  const Json* result = nullptr;  // in the request; none reads as null
  std::optional<EditorError> error;
};

// mcp_progress: one progress report.
struct CallProgress {
  std::uint64_t call = 0;
  double done = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};

// mcp_read_input: the input file asked for.
struct CallInput {
  std::uint64_t call = 0;
  std::string token;
};

// mcp_write_output: the output's name; its bytes are the request's body.
struct CallOutput {
  std::uint64_t call = 0;
  std::string name;
};

// mcp_ready: the editor's description, in the request.
std::expected<const Json*, std::string> read_ready_info(const platform::CommandRequest& req);
std::expected<CallReply, std::string> read_call_reply(const platform::CommandRequest& req);
std::expected<CallProgress, std::string> read_call_progress(const platform::CommandRequest& req);
std::expected<CallInput, std::string> read_call_input(const platform::CommandRequest& req);
std::expected<CallOutput, std::string> read_call_output(const platform::CommandRequest& req);

}  // namespace zanfo::mcp
