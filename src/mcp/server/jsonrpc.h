#pragma once
// JSON-RPC 2.0 messages of the MCP session: one JSON object per line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zanfo::mcp::server {

namespace rpc {
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int UNSUPPORTED_PROTOCOL_VERSION = -32022;

// Deeper input is refused before it is parsed: the values are copied and
// written recursively later on.
inline constexpr std::size_t MAX_NESTING = 100;
}  // namespace rpc

struct RpcError {
  int code = rpc::INTERNAL_ERROR;
  std::string message;
  std::optional<Json> data;
};

// One line read from the client, classified.
struct Message {
  enum class Kind {
    Request,       // method and id
    Notification,  // method, no id
    Response,      // id and result
    ErrorReply,    // id and error
    Invalid,       // answered with `invalid` (and `id` when it could be read)
  };
  Kind kind = Kind::Invalid;
  Json id;  // null when absent or unreadable
  // The id's JSON text exactly as the client wrote it ("null" when absent or
  // unreadable): answers carry it back byte for byte.
  std::string id_text = "null";
  std::string method;
  Json params = Json::object();  // always an object for requests and notifications
  Json result;                   // Response
  Json error;                    // ErrorReply
  RpcError invalid;              // Invalid: the error to answer, with `id`
};

// Parses and classifies one line. Never throws.
Message parse_message(std::string_view line);

// The text with every lone surrogate escape (\uD800 to \uDFFF outside a pair)
// replaced by \uFFFD; nothing when there is none.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

// Depth of the deepest array/object nesting of a JSON text (strings skipped).
std::size_t json_nesting_depth(std::string_view text);

// Whether an id is one JSON-RPC allows for MCP: a text or an integer.
bool is_valid_id(const Json& id);
// The same for an id's JSON text: a string, or a number of whole value
// (1e400 and 1.0 included).
bool is_valid_id_text(std::string_view text);

// The JSON text of the member `name` of the object in `text`, at its top
// level (the last one when it occurs more than once); none when the text is
// not an object or has no such member. A linear scan; nothing is parsed.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view name);

// Whole lines to write (no line feed). `id_text` is the id's JSON text.
std::string response_line(std::string_view id_text, const OrderedJson& result);
std::string error_line(std::string_view id_text, const RpcError& error);
std::string notification_line(std::string_view method, const std::optional<OrderedJson>& params);
std::string request_line(const Json& id, std::string_view method, const std::optional<OrderedJson>& params);

// The map-ordered value as a record (its members keep byte order).
OrderedJson to_ordered(const Json& value);

}  // namespace zanfo::mcp::server
