#pragma once
// The MCP console's reading of the trace: the lines appended since the
// page's last read, or the tail of the file after a start or a reset.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.h"

namespace zanfo::mcp::console {

namespace fs = std::filesystem;

inline constexpr std::uint64_t CONSOLE_TAIL_BYTES = 2u * 1024 * 1024;

struct ConsoleRead {
  Json entries = Json::array();
  std::uint64_t next = 0;
  bool reset = false;
  Json to_json() const;
};

// Reads trace.jsonl of the mcp folder from the offset `from`; never fails.
// Only whole lines are returned: a line still being written is left for the
// next read, and a tail never starts inside a line.
ConsoleRead console_read(const std::optional<fs::path>& dir, std::uint64_t from);

// Removes trace.1.jsonl and empties trace.jsonl; "cartella dati non
// disponibile" without a folder, else the system's text.
std::optional<std::string> console_clear(const std::optional<fs::path>& dir);

}  // namespace zanfo::mcp::console
