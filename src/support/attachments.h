#pragma once
// Attachments of a technical support request: the window's document, the
// page's console log and the MCP trace, the last two as one-entry ZIP
// archives with user names masked, uploaded one after another.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application.h"
#include "support/client.h"

namespace zanfo::support {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_ATTACHMENT_BYTES = 26'214'400;  // 25 MiB
inline constexpr std::size_t MAX_SCRUBBED_BYTES = 2'097'152;       // 2 MiB

// An accepted extension (any ASCII case), a regular file after links, at most
// 25 MiB.
bool is_attachable_extension(const fs::path& path);

// The window's delivered document when it is attachable.
std::optional<fs::path> support_attachable_document(platform::Application& app, const std::string& label);

// The name unchanged when it is printable ASCII, else wholly percent-encoded.
std::string filename_header_value(std::string_view name);

// The ZIP format's CRC-32.
std::uint32_t crc32_of(std::string_view data);
// A ZIP archive of one stored entry.
std::string single_entry_zip(std::string_view name, std::string_view data);

// Masks the user name after "/users/", "\users\" (any ASCII case) and
// "/home/" with "…"; keeps at most the last 2 MiB, from a whole line.
std::string scrub_user_paths(std::string_view text);

// The MCP trace as it is attached: trace.1.jsonl then trace.jsonl of the
// folder, doubled backslashes made single; nothing when trace.jsonl cannot
// be read or the text is blank.
std::optional<std::string> trace_attachment_text(const fs::path& mcp_folder);

std::expected<void, SupportError> upload_attachment(const SupportLanguage& lang, std::string_view reference,
                                                    std::string_view upload_token, std::string_view file_name,
                                                    std::string_view bytes);

struct AttachmentFlags {
  bool pdf = false;
  bool logs = false;
  bool mcp_trace = false;
};

// Builds and uploads the asked attachments; the names of those that failed.
// Blocks (the console query and the uploads); never fails.
std::vector<std::string> attach_files(platform::Application& app, const std::string& source, AttachmentFlags flags,
                                      const SupportLanguage& lang, std::string_view reference,
                                      std::string_view upload_token);

}  // namespace zanfo::support
