#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zanfo::mcp {

// What an editor page reports when its operations can be run.
struct EditorReady {
  std::string version;
  std::uint32_t protocol = 0;
  std::vector<std::string> operations;
  std::vector<std::string> entityTypes;
};

// The failure record of both MCP channels.
struct EditorError {
  std::string code;
  std::string message;
};

// The document shown in a desktop editor window.
struct CurrentDoc {
  std::string label;
  std::string name;
  std::optional<std::string> path;
};

}  // namespace zanfo::mcp
