#pragma once
// The record of one tools/call.

#include <expected>
#include <filesystem>
#include <initializer_list>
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

// The folders a call may use: canonical existing folders, sorted, without
// duplicates (may be empty), resolved from their entries only when a check
// asks for the list.
class AuthorizedFolders {
 public:
  AuthorizedFolders() = default;
  // Folders resolved already.
  AuthorizedFolders(std::vector<fs::path> folders) : list_(std::move(folders)) {}
  AuthorizedFolders(std::initializer_list<fs::path> folders) : list_(folders) {}
  // Absolute entries (start-up folders, settings, roots), resolved when asked.
  static AuthorizedFolders from_entries(std::vector<std::string> entries);

  const std::vector<fs::path>& list() const;
  // The canonical path lies in one of the folders. A path found by a walk
  // from "/" through folders alone is inside an entry it starts with when
  // that entry names folders alone too: the walk went through that entry as
  // it is now, so the entry need not be resolved.
  bool holds(const fs::path& canonical, bool walked_plain) const;

 private:
  std::vector<std::string> entries_;
  // The entries without "..", as path keys.
  std::vector<std::string> plain_;
  mutable std::optional<std::vector<fs::path>> list_;
};

struct ToolCall {
  AuthorizedFolders authorized_folders;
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
