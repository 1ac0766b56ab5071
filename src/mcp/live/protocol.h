#pragma once
// The live channel between an MCP process (client) and the desktop program
// (host): the per-user socket's path, and the request and event lines, one
// compact JSON object per line.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"

namespace zanfo::mcp::live {

// "zanfo-mcp-{user}.sock" in the session's folder (platform::runtime_dir,
// the same for both run modes); why not, when there is no fit one. The user
// part comes from USERNAME, else USER: ASCII letters, digits, "_" and "-",
// at most 18.
std::expected<std::string, std::string> live_socket_path();
std::string live_socket_user_part();
// The folder of the socket, as live_socket_path chooses it.
std::expected<std::string, std::string> live_socket_folder();

struct ShowRequest {
  std::string path;
  std::optional<std::uint64_t> page;
};
struct CurrentRequest {};
struct ExportRequest {
  std::string window;
  // "rawOutputs": the outputs come as raw bytes after the done line.
  bool raw_outputs = false;
};
struct RunRequest {
  std::optional<std::string> path;
  std::optional<std::string> window;
  std::string operation;
  Json args;
  std::map<std::string, std::string> inputs;  // token -> path
  std::optional<Json> based_on;
  bool raw_outputs = false;
};
using Request = std::variant<ShowRequest, CurrentRequest, ExportRequest, RunRequest>;

// One request line (without its line feed); the text says what is wrong.
std::expected<Request, std::string> read_request(std::string_view line);
// The compact line with its line feed; fails with "path contains invalid
// UTF-8 characters" for a path that is not valid UTF-8.
std::expected<std::string, std::string> write_request(const Request& request);

struct ProgressEvent {
  double done = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};
// An output sent as raw bytes: `length` bytes follow the done line, in the
// order of the list.
struct RawOutput {
  std::string name;
  std::uint64_t length = 0;
};
struct DoneEvent {
  Json result;
  std::map<std::string, std::string> outputs;  // name -> Base64 text
  std::vector<RawOutput> raw;                  // "raw": outputs after the line
  // Read only: the members of an object result given more than once (the
  // result keeps the last of each).
  std::vector<std::string> repeated;
};
struct FailedEvent {
  std::string code;
  std::string message;
};
using Event = std::variant<ProgressEvent, DoneEvent, FailedEvent>;

// The compact line with its line feed.
std::string write_event(const Event& event);
// One event line (without its line feed).
std::expected<Event, std::string> read_event(std::string_view line);

// The line with its line feed and one carriage return before it dropped.
std::string_view strip_line_end(std::string_view line);

}  // namespace zanfo::mcp::live
