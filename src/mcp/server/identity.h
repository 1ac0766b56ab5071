#pragma once
// What the MCP server says about itself, and the answer while access is off.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "context/config.h"
#include "util/json.h"

namespace zanfo::mcp::server {

// The revisions the server knows, in table order (also their date order).
inline constexpr std::array<std::string_view, 5> SUPPORTED_PROTOCOL_VERSIONS = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// The server's own revision; below it, requests to the client are allowed.
inline constexpr std::string_view SERVER_PROTOCOL_VERSION = "2026-07-28";

inline constexpr const char* SERVER_NAME = "zanfo-pdf-locale";
inline constexpr const char* SERVER_VERSION = context::VERSION;
inline constexpr const char* SERVER_DESCRIPTION =
    "Zanfo PDF on this computer: reads, edits, converts and redacts PDFs with the Zanfo engine, without uploading "
    "them.";
inline constexpr std::string_view SERVER_WEBSITE = context::WEBSITE_NO_SLASH;

extern const std::string_view SERVER_INSTRUCTIONS;
extern const std::string_view MCP_OFF_TEXT;

bool is_supported_version(std::string_view revision);
// The revision answered to an initialize asking for `requested`.
std::string negotiate_revision(std::string_view requested);
// The five revisions as a JSON array, in table order.
Json supported_versions_json();

// The initialize result: protocolVersion, capabilities, serverInfo,
// instructions; the title by the UI language at the time of the call.
OrderedJson server_info(std::optional<std::string_view> protocol_version = std::nullopt);
// The server title for a UI language index (it, en, fr, de, es).
std::string_view server_title(unsigned language);

// One text content item holding the access-off text.
OrderedJson mcp_off_error();

}  // namespace zanfo::mcp::server
