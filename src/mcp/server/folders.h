#pragma once
// The folders the assistant may use in one tool call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/state.h"
#include "mcp/server/tool_call.h"

namespace zanfo::mcp::server {

// Start-up folders, the settings' folders and the client's file roots,
// canonical, existing folders only, sorted and without duplicates. Relative
// entries count for nothing. Never fails; may be empty.
std::vector<fs::path> authorized_folders(McpServer& server, const RequestContext& ctx);
// The same with the settings' folders as the call read them.
std::vector<fs::path> authorized_folders(McpServer& server, const RequestContext& ctx,
                                         std::vector<std::string> settings_folders);

// The same entries for one call, resolved only when a check needs them.
AuthorizedFolders call_folders(McpServer& server, const RequestContext& ctx, std::vector<std::string> settings_folders);

// The roots of a roots/list answer that are local folders, as paths (not
// yet resolved).
std::vector<std::string> roots_from_answer(const Json& answer);

// The local path of a "file" URL; none for another scheme, a host other than
// empty or "localhost", or a path that cannot be a local one.
std::optional<std::string> file_url_to_path(std::string_view uri);

// Resolves, keeps existing folders, sorts and removes duplicates.
std::vector<fs::path> canonical_folders(const std::vector<std::string>& entries);

}  // namespace zanfo::mcp::server
