/*
 * Turns path text from a tool call into an open file, or into a refusal worded for the reader.
 * check_input_file runs the chain of text check, resolution through descriptors, file type,
 * authorized folders, size and open, and the first failure ends it. The file is then recorded in
 * the call under a token, and check_call_inputs adds up the sizes recorded there. The other
 * functions compare paths, word refusals and editor errors, and fetch the desktop program's
 * current document.
 */
#include "mcp/server/paths.h"

#include <sys/stat.h>

#include <algorithm>


#include <fmt/format.h>

#include "mcp/server/resolve.h"
#include "mcp/server/strings.h"
#include "util/paths.h"
#include "util/text.h"

namespace zanfo::mcp::server {

namespace {

// Keys are compared exactly, so a path argument under a new key needs an entry here to be checked
// for NUL.
constexpr std::string_view PATH_ARGUMENTS[] = {"path", "output_path", "output_dir", "image_path", "images", "name"};

// Looks at a string, or at the strings directly in an array. Objects in an array are left to
// nul_in_path_arguments, which judges them by their own keys.
bool nul_inside(const Json& v) {
  if (v.is_string()) return util::holds_nul(v.get_ref<const std::string&>());
  if (v.is_array())
    for (const auto& item : v)
      if (item.is_string() && nul_inside(item)) return true;
  return false;
}

}  // namespace

// Walks objects and arrays depth first and stops at the first hit. In {"steps": [{"path": ...}]}
// the key "steps" is not listed, but the walk goes through the array and still reaches "path".
std::optional<ErrorText> nul_in_path_arguments(const Json& args) {
  if (args.is_array()) {
    for (const auto& item : args)
      if (auto found = nul_in_path_arguments(item)) return found;
    return std::nullopt;
  }
  if (!args.is_object()) return std::nullopt;
  for (const auto& [key, value] : args.items()) {
    if (std::find(std::begin(PATH_ARGUMENTS), std::end(PATH_ARGUMENTS), key) != std::end(PATH_ARGUMENTS) &&
        nul_inside(value))
      return util::nul_in_path_text(key);
    // Done for listed keys too: "images" may hold objects with path members of their own.
    if (value.is_object() || value.is_array())
      if (auto found = nul_in_path_arguments(value)) return found;
  }
  return std::nullopt;
}

std::string relative_path_text(std::string_view text) {
  return fmt::format("\"{}\" is a relative path: use an absolute path.", quoted_argument(text));
}

Outcome<std::string> check_absolute_path(std::string_view text) {
  // A derived path (a name joined to a folder) is refused here too.
  if (util::holds_nul(text)) return std::unexpected(util::nul_in_path_text("path"));
  std::string_view trimmed = trim_white_space(text);
  // Must come before front(), which is undefined on an empty view.
  if (trimmed.empty()) return std::unexpected(std::string("Empty path."));
  if (trimmed.front() != '/') return std::unexpected(relative_path_text(text));
  return std::string(trimmed);
}

// For messages only: replaced bytes mean the text may no longer name the file.
std::string path_display(const fs::path& path) {
  std::string s = util::to_utf8_lossy(path.native());
  if (s.starts_with("\\\\?\\")) s.erase(0, 4);
  return s;
}

// Makes no check itself: the caller has already decided to refuse, and this only picks the
// wording. Without folders the advice is to add one; otherwise they are listed, as in "/a; /b".
ErrorText check_authorized_path(const std::vector<fs::path>& folders, std::string_view text) {
  if (folders.empty())
    return fmt::format(
        "Access to \"{}\" denied: no folder is authorized. Ask the user to add the folder in Zanfo PDF: Zanfo PDF > "
        "Settings… > MCP, or add it to the MCP client's roots.",
        quoted_argument(text));
  std::string list;
  for (const auto& f : folders) {
    if (!list.empty()) list += "; ";
    list += path_display(f);
  }
  return fmt::format(
      "Access to \"{}\" denied: it is outside the authorized folders ({}). Use a file inside them or authorize its "
      "folder in the MCP client.",
      quoted_argument(text), list);
}

std::optional<fs::path> real_path(const fs::path& path) {
  auto r = resolve_path(path.native());
  if (!r) return std::nullopt;
  return std::move(r->path);
}

// Comparing components keeps "/docs2/a" out of "/docs", which a text prefix would let in. Nothing
// is resolved here, so both paths must be canonical: "/docs/../etc" would count as inside "/docs".
// A folder is inside itself.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin(), pe = path.end();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    // A trailing separator of the folder adds an empty last element.
    if (f->empty()) continue;
    if (p == pe || *p != *f) return false;
    ++p;
  }
  return true;
}

// The pointer refers to an element of `folders` and is valid only while that vector is unchanged;
// null when no folder holds the path.
const fs::path* containing_folder(const std::vector<fs::path>& folders, const fs::path& path) {
  for (const auto& f : folders)
    if (is_inside(path, f)) return &f;
  return nullptr;
}

Outcome<InputFile> check_input_file(const AuthorizedFolders& folders, std::string_view text) {
  auto absolute = check_absolute_path(text);
  if (!absolute) return std::unexpected(absolute.error());
  // Shared by a failed resolution and a failed open, so a file replaced between the two is also
  // reported as not found.
  auto not_found = [&] {
    return std::unexpected(
        fmt::format("File not found: \"{}\". Check the path (absolute) and that the file exists.", quoted_argument(text)));
  };
  // A NUL byte cannot be part of a path: the resolution refuses it.
  auto found = resolve_path_to_open(*absolute);
  if (!found) return not_found();
  if (!S_ISREG(found->st.st_mode)) return std::unexpected(fmt::format("\"{}\" is a folder, not a file.", quoted_argument(text)));
  // Judged by the canonical path, so a link counts as the place it leads to, not the place it lies
  // in.
  if (!folders.holds(found->path, found->plain)) return std::unexpected(check_authorized_path(folders.list(), text));
  if (static_cast<std::uint64_t>(found->st.st_size) > MAX_INPUT_BYTES)
    return std::unexpected(input_too_large_text(quoted_argument(text)));
  // The file found is the file read, for the whole call.
  auto file = open_resolved_file(*found);
  if (!file) return not_found();
  // The path and folder are moved out only now, because open_resolved_file still needed the
  // folder. The size is the one seen at resolution.
  return InputFile{std::move(found->path), std::make_shared<util::Fd>(std::move(*file)), std::move(found->folder),
                   static_cast<std::uint64_t>(found->st.st_size)};
}

Outcome<std::string> input_file_argument(ToolCall& call, std::string_view text) {
  auto input = check_input_file(call.authorized_folders, text);
  if (!input) return std::unexpected(input.error());
  return input_file_argument(call, std::move(*input));
}

Outcome<std::string> input_file_argument(ToolCall& call, InputFile input) {
  // The count gives the number: "in0", then "in1". Tokens stay unique only as long as no entry is
  // removed from the map.
  std::string token = fmt::format("in{}", call.input_files.size());
  call.input_files[token] = std::move(input);
  return token;
}

// Files that each pass the single-file limit can still be refused together; a total equal to the
// limit passes.
Outcome<void> check_call_inputs(const ToolCall& call) {
  std::uint64_t total = 0;
  for (const auto& [t, in] : call.input_files) total += in.size;
  if (total > MAX_CALL_INPUT_BYTES) return std::unexpected(inputs_too_large_text(total));
  return {};
}

// Codes without a hint leave the message as it is. Each hint starts with a space because it
// continues the message.
std::string error_code_hint(const EditorError& error) {
  std::string text = error.message;
  if (error.code == "PASSWORD")
    text += " The PDF is password-protected: pass its password in \"password\".";
  else if (error.code == "PERMISSION")
    text += " The PDF's permissions do not allow this change: pass the owner password in \"password\".";
  else if (error.code == "NO_TEXT")
    text += " The pages have no text (scanned document): run pdf_ocr first.";
  return text;
}

Outcome<CurrentDoc> current_document(McpServer& server, const RequestContext& ctx) {
  if (!server.live_current)
    return std::unexpected(error_code_hint(
        EditorError{codes::NO_DOCUMENT,
                    "Zanfo is not open, so there is no current document. Ask the user to open the document in Zanfo."}));
  auto answer = server.live_current(ctx.cancel);
  if (!answer) return std::unexpected(error_code_hint(answer.error()));
  const Json& v = *answer;
  // An array of the three members in order is accepted too.
  if (v.is_array()) {
    Json obj = Json::object();
    static const char* names[] = {"label", "name", "path"};
    // The path may be left out: two elements fill "label" and "name" only. The upper bound also
    // keeps names[i] within its array.
    if (v.size() < 2 || v.size() > 3)
      return std::unexpected(fmt::format("Bad answer from Zanfo: invalid length {}, expected 2 or 3 elements",
                                         v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) obj[names[i]] = v[i];
    return current_doc_from_json(obj);
  }
  return current_doc_from_json(v);
}

Outcome<std::string> read_document_result(const std::expected<std::string, std::string>& read) {
  if (!read) return std::unexpected(fmt::format("Cannot read the document: {}", read.error()));
  return *read;
}

}  // namespace zanfo::mcp::server
