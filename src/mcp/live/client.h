#pragma once
// The live channel's client in the MCP process: one request per connection,
// the desktop program started when a request may open a document and nobody
// listens, progress passed on, the final event turned into a result.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/cancel.h"
#include "mcp/live/protocol.h"
#include "mcp/records.h"
#include "util/fd.h"

namespace zanfo::mcp::live {

struct LiveResult {
  Json result;
  std::map<std::string, std::string> outputs;  // name -> bytes
  // Members of an object result the answer gave more than once.
  std::vector<std::string> repeated_members;
};

using LiveProgress = std::function<void(const ProgressEvent&)>;

struct ClientOptions {
  // Starts the desktop program with the document (none: no argument); the
  // error is the system's text. Empty: this executable, detached.
  std::function<std::expected<void, std::string>(const std::optional<std::string>& path)> start_app;
  std::chrono::milliseconds retry_every{250};
  std::chrono::milliseconds start_limit{60000};
  // The longest wait for the final event, from the request's write: show and
  // current get the host's editor wait and a margin; export and run the
  // operation's limit and the editor wait besides.
  std::chrono::milliseconds answer_limit{130000};
  std::chrono::milliseconds run_answer_limit{1800000 + 130000};
};

inline constexpr const char* NO_ANSWER_TEXT = "Zanfo PDF did not answer.";

// The process's own executable with the path as its one argument, in a
// session of its own, its standard streams on the null device.
std::expected<void, std::string> start_desktop_program(const std::optional<std::string>& path);

std::expected<util::Fd, EditorError> connect_or_start_app(const std::optional<std::string>& path,
                                                          const ClientOptions& options);

// Blocks until the final event, the end of the connection, the answer's
// limit or the cancellation; never fails otherwise. Outputs are asked as raw
// bytes after the final line (a host that does not know that sends Base64).
std::expected<LiveResult, EditorError> live_call(const LiveProgress& progress, const Request& request,
                                                 const std::shared_ptr<CancelSignal>& cancel,
                                                 const ClientOptions& options = {});

}  // namespace zanfo::mcp::live
