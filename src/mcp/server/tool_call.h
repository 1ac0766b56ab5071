#pragma once
// The record of one tools/call.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/input_file.h"
#include "util/json.h"

namespace zanfo::mcp::server {

namespace fs = std::filesystem;

// The single text with which a tool step fails.
using ErrorText = std::string;
template <typename T>
using Outcome = std::expected<T, ErrorText>;

struct ToolCall {
  // Canonical existing folders, sorted, without duplicates; may be empty.
  std::vector<fs::path> authorized_folders;
  // The working copy the change runs on in a desktop window (show: true).
  std::optional<fs::path> working_copy;
  // The desktop window of the document "current", and its document's name.
  std::optional<std::string> live_window;
  std::optional<std::string> document_name;
  // "based_on", kept only for a working copy or "current".
  std::optional<Json> based_on;
  // Input files by token "in0", "in1", ...: canonical paths, opened once.
  std::map<std::string, InputFile> input_files;
  // Outputs the editor's answer writes straight into their file's folder,
  // by name (an unnamed file, named once the call has succeeded).
  std::map<std::string, std::shared_ptr<util::Fd>> output_folders;

  // The operation runs in a desktop window.
  bool live_target() const { return working_copy.has_value() || live_window.has_value(); }
};

}  // namespace zanfo::mcp::server
