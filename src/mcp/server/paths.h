#pragma once
// Path arguments: absolute paths, input files inside the authorized folders,
// the desktop program's current document, and the texts that show paths and
// editor failures.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/records.h"
#include "mcp/server/state.h"
#include "mcp/server/tool_call.h"

namespace zanfo::mcp::server {

// The refusal of a path that does not start with "/", quoting the text.
std::string relative_path_text(std::string_view text);

// The trimmed text when it starts with "/"; else "Empty path." or the
// relative-path text with the text as given.
Outcome<std::string> check_absolute_path(std::string_view text);

// The refusal of a call whose path or file-name argument (at any depth:
// "path", "output_path", "output_dir", "image_path", "images", "name") holds
// a NUL byte; none when every such argument can become a path.
std::optional<ErrorText> nul_in_path_arguments(const Json& args);

// The access-denied text for a path outside the folders.
ErrorText check_authorized_path(const std::vector<fs::path>& folders, std::string_view text);

// An existing regular file inside one of the folders, by its canonical
// path, opened for reading (resolved through descriptors: see resolve.h);
// refused when it is larger than MAX_INPUT_BYTES.
Outcome<InputFile> check_input_file(const AuthorizedFolders& folders, std::string_view text);

// check_input_file, then the next token "in{n}" recorded in the call.
Outcome<std::string> input_file_argument(ToolCall& call, std::string_view text);
// The same for a file already checked.
Outcome<std::string> input_file_argument(ToolCall& call, InputFile input);
// All the call's inputs together within MAX_CALL_INPUT_BYTES, else the
// refusal with their total: checked before the editor reads any of them.
Outcome<void> check_call_inputs(const ToolCall& call);

// The desktop program's current document, through the live channel.
Outcome<CurrentDoc> current_document(McpServer& server, const RequestContext& ctx);

// The path as text (invalid UTF-8 replaced), a leading "\\?\" removed.
std::string path_display(const fs::path& path);

// The message followed by the hint of its code.
std::string error_code_hint(const EditorError& error);

// The bytes of a document read by a tool itself, or "Cannot read the document: {}".
Outcome<std::string> read_document_result(const std::expected<std::string, std::string>& read);

// Helpers of the checks.
// The canonical path of an existing object; none when it cannot be resolved.
std::optional<fs::path> real_path(const fs::path& path);
// Component-wise: the folder's components are a prefix of the path's.
bool is_inside(const fs::path& path, const fs::path& folder);
// The first folder the path lies in.
const fs::path* containing_folder(const std::vector<fs::path>& folders, const fs::path& path);

}  // namespace zanfo::mcp::server
