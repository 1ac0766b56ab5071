#pragma once
// Output files, the atomic writer and working copies.

#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/state.h"
#include "mcp/server/tool_call.h"
#include "util/fd.h"

namespace zanfo::platform {
class Application;
}
namespace zanfo::mcp::bridge {
struct SpooledOutput;
}

namespace zanfo::mcp::server {

// A checked output path: where to write, the text the assistant gave, and
// whether an existing file may be replaced. The folder was resolved once, when
// it was checked; the file is made in that folder's descriptor under `name`.
struct CheckedOutput {
  fs::path path;
  std::string given;
  bool overwrite = false;
  std::shared_ptr<util::Fd> folder;
  std::string name;
  fs::path folder_path;  // canonical, as resolved at the check
};

Outcome<CheckedOutput> check_output_path(const ToolCall& call, std::string_view text, bool overwrite);
Outcome<CheckedOutput> check_output_dir(const ToolCall& call, std::string_view folder_text,
                                        std::string_view file_name, bool overwrite);

// Writes through a unique temporary file beside the target, renamed over
// it; "Cannot write \"{}\": {}" on failure, the target untouched.
Outcome<void> write_file_atomically(const fs::path& path, std::string_view bytes);
// The same for a checked output, in its folder's descriptor (an unnamed file,
// else a unique temporary, fsynced, then named): without overwrite a file
// created meanwhile is kept and the call fails with the "already exists" text.
// Before the file is named the folder must still be the one checked, beneath
// its root; else nothing is left and the call fails.
Outcome<void> write_output(const CheckedOutput& output, std::string_view bytes);
// The same for an output already written into an unnamed file of the
// output's folder.
Outcome<void> write_output(const CheckedOutput& output, const bridge::SpooledOutput& file);

// The answer of a call the end of the session cut short.
inline constexpr const char* SHUTTING_DOWN_TEXT = "The MCP server is shutting down; nothing was written.";
inline constexpr std::string_view SHUTTING_DOWN_PREFIX = "The MCP server is shutting down";
// The same for a call that wrote some of its files before: it names them
// (their "Created ..." lines).
std::string shut_down_after_text(const std::vector<std::string>& created);

// The end of the session: every output write under way stops and removes its
// temporary file, and none starts any more. Waits up to `grace` for them, then
// removes the temporary files of those still running itself.
void end_output_writes(std::chrono::milliseconds grace);
inline constexpr std::chrono::milliseconds OUTPUT_WRITES_GRACE{2000};

struct WorkingCopy {
  fs::path path;
  bool created = false;
};
// The working copy of a checked input: none (show false and not a working
// copy), the copy (made in the input's folder, from its open file), or the
// failure text.
Outcome<std::optional<WorkingCopy>> working_copy_path(WorkingCopies& copies, const InputFile& input, bool show);
// Whether a file stem names a working copy: "x (Zanfo)" or "x (Zanfo N)", N >= 2.
bool is_working_copy_stem(std::string_view stem);

void remove_file_quiet(const fs::path& path);

// The last component without its final extension (invalid UTF-8 replaced);
// "document" when the path has no file name.
std::string file_stem(const fs::path& path);

struct UniquePdfState {
  fs::path folder;
  std::string stem;
  std::uint32_t next = 1;
};
// "{stem}.pdf", then "{stem} (2).pdf", ...: the first name that is free.
fs::path unique_pdf_path(UniquePdfState& state);

// "Zanfo MCP" in the user's Documents, created and added to the settings.
Outcome<fs::path> ensure_documents_mcp_folder();

std::string trim_trailing(std::string_view text, std::string_view suffix);

}  // namespace zanfo::mcp::server
