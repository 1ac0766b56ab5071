#pragma once
// Answers every MCP request of the session.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/jsonrpc.h"
#include "mcp/server/state.h"

namespace zanfo::mcp::server {

using Answer = std::expected<OrderedJson, RpcError>;

inline constexpr const char* META_VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* META_CAPABILITIES_KEY = "io.modelcontextprotocol/clientCapabilities";

// The per-request checks, then the method's answer.
Answer handle_request(McpServer& server, std::string_view method, const Json& params, const RequestContext& ctx);

// The client's name and version from initialize; empty without.
std::string client_label(const RequestContext& ctx);

// The keys of the two the _meta object lacks (or holds malformed), in order.
std::vector<std::string> missing_meta_keys(const Json& meta);
RpcError missing_meta_error(const std::vector<std::string>& keys);
RpcError unsupported_version_error(const Json& requested);
// The inline revision, when it is a text.
std::optional<std::string> inline_revision(const Json& meta);
// A request's "_meta" object ({} when absent or not an object).
Json request_meta(const Json& params);

}  // namespace zanfo::mcp::server
