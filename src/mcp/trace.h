#pragma once
// The MCP trace: mcp/trace.jsonl, one JSON object per line, rotated to
// trace.1.jsonl past 4 MiB.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/before_wait.h"
#include "util/json.h"

namespace zanfo::mcp::trace {

namespace fs = std::filesystem;

inline constexpr std::uint64_t TRACE_ROTATE_BYTES = 4u * 1024 * 1024;
inline constexpr std::size_t TRACE_MAX_CHARS = 8000;

// The trace writer of one MCP process.
struct Trace {
  std::string session;         // the process id in decimal
  std::optional<fs::path> dir;  // the mcp folder; none: tracing is off
};

// session = this process's id, dir = mcp_dir().
Trace make_trace();

// Appends one entry {ts, session, kind, ...fields} with keys in byte order.
// Never fails and never reports anything.
void trace_event(const Trace& trace, std::string_view kind, const Json& fields);

// An entry built now (as trace_event would) and written with the next entry
// of this process, before its thread waits (BeforeWait), or at the end of
// the scope at the latest; in the file where and as trace_event would have
// put it.
class HeldEntry : public BeforeWait {
 public:
  HeldEntry(const Trace& trace, std::string_view kind, const Json& fields);
  ~HeldEntry() override;

 protected:
  void hand_on() override;

 private:
  std::uint64_t number_ = 0;  // among the held entries; 0: none or written
};

// The shortened copy of a value: long texts cut, image data summarised.
Json shorten_trace_value(const Json& value);
// Every member named "password", at any depth, gets the value "***".
Json mask_passwords(const Json& value);

// The line trace_event writes (without touching any file), for a given time.
std::string trace_line(const Trace& trace, std::string_view kind, const Json& fields, std::uint64_t ts_ms);

// Removes trace.1.jsonl and empties trace.jsonl under the trace lock (for
// the console); a missing trace.jsonl is no error and is not created.
std::optional<std::string> clear_trace(const fs::path& dir);

}  // namespace zanfo::mcp::trace

namespace zanfo::mcp {
using trace::Trace;
using trace::trace_event;
}  // namespace zanfo::mcp
