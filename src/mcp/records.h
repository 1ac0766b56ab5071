#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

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

// The codes of EditorError; pages may give others, which pass unchanged.
namespace codes {
inline constexpr const char* BAD_ARGS = "BAD_ARGS";
inline constexpr const char* CANCELLED = "CANCELLED";
inline constexpr const char* INTERNAL = "INTERNAL";
inline constexpr const char* MCP_OFF = "MCP_OFF";
inline constexpr const char* NO_DOCUMENT = "NO_DOCUMENT";
inline constexpr const char* NO_TEXT = "NO_TEXT";
inline constexpr const char* PASSWORD = "PASSWORD";
inline constexpr const char* PERMISSION = "PERMISSION";
inline constexpr const char* SIGNED_OUT = "SIGNED_OUT";
inline constexpr const char* TIMEOUT = "TIMEOUT";
inline constexpr const char* TOO_LARGE = "TOO_LARGE";
inline constexpr const char* UNAVAILABLE = "UNAVAILABLE";
inline constexpr const char* UNSUPPORTED = "UNSUPPORTED";
}  // namespace codes

// The texts of a cancelled call and of a call stopped at its time limit.
inline constexpr const char* CANCELLED_TEXT = "The operation was cancelled.";
inline constexpr const char* TIMEOUT_TEXT = "The operation took more than 30 minutes and was stopped.";

// EditorReady: an object (unknown keys ignored) or an array of up to four
// elements in field order; missing members take their defaults. The error
// text says what was wrong.
std::expected<EditorReady, std::string> editor_ready_from_json(const Json& value);
// The same from JSON text by the strict reader, where a key given twice at
// any depth is an error too.
std::expected<EditorReady, std::string> parse_editor_ready(std::string_view text);
OrderedJson to_json(const EditorReady& ready);

// EditorError: an object whose two members are texts, or the two texts as
// [code, message].
std::expected<EditorError, std::string> editor_error_from_json(const Json& value);
OrderedJson to_json(const EditorError& error);

// {"label", "name", "path"}; fails with "path contains invalid UTF-8
// characters" for such a path.
std::expected<OrderedJson, std::string> to_json(const CurrentDoc& doc);
// "label" and "name" texts, "path" a text, null or missing; otherwise
// "Bad answer from Zanfo: {}" with the reason.
std::expected<CurrentDoc, std::string> current_doc_from_json(const Json& value);

}  // namespace zanfo::mcp
