/*
 * Answers one request at a time: handle_request takes the method, its params and the call's
 * context, and gives back either a JSON result or an RpcError. initialize goes first and stores
 * the peer, which client_label and ping read later. The other methods pass the revision and _meta
 * checks before they are dispatched by name. In tools_call only malformed params become an
 * RpcError; a refused or failed call is a normal result marked as an error, so the assistant can
 * read why.
 */
#include "mcp/server/handler.h"

#include <chrono>

#include <fmt/format.h>

#include "context/config.h"
#include "mcp/prefs.h"
#include "mcp/server/call.h"
#include "mcp/server/identity.h"
#include "mcp/server/listing.h"
#include "mcp/server/notify.h"
#include "mcp/server/results.h"
#include "mcp/tools/registry.h"
#include "mcp/trace.h"
#include "platform/system.h"
#include "util/memory.h"
#include "mcp/server/strings.h"

namespace zanfo::mcp::server {

// Returns a copy, so the result does not depend on the lifetime of params.
Json request_meta(const Json& params) {
  if (params.is_object())
    if (auto m = params.find("_meta"); m != params.end() && m->is_object()) return *m;
  return Json::object();
}

// A version key holding a number or null reads as no revision here; missing_meta_keys reports it
// where the keys are required.
std::optional<std::string> inline_revision(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(META_VERSION_KEY);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> missing_meta_keys(const Json& meta) {
  std::vector<std::string> missing;
  // Takes the type test as a member pointer, so one lambda checks presence and type together. A
  // _meta that is not an object lacks both keys.
  auto has = [&](const char* key, bool (Json::*is)() const noexcept) {
    if (!meta.is_object()) return false;
    auto it = meta.find(key);
    return it != meta.end() && ((*it).*is)();
  };
  if (!has(META_VERSION_KEY, &Json::is_string)) missing.push_back(META_VERSION_KEY);
  if (!has(META_CAPABILITIES_KEY, &Json::is_object)) missing.push_back(META_CAPABILITIES_KEY);
  return missing;
}

RpcError missing_meta_error(const std::vector<std::string>& keys) {
  std::string list;
  for (const auto& k : keys) {
    if (!list.empty()) list += ", ";
    list += k;
  }
  return RpcError{rpc::INVALID_PARAMS,
                  fmt::format("request _meta is missing or has malformed required fields: {}", list), std::nullopt};
}

// The data carries the refused revision beside the supported ones, so a client can pick another
// and ask again.
RpcError unsupported_version_error(const Json& requested) {
  Json data = Json::object();
  data["requested"] = requested;
  data["supported"] = supported_versions_json();
  return RpcError{rpc::UNSUPPORTED_PROTOCOL_VERSION, "Unsupported protocol version", std::move(data)};
}

std::string client_label(const RequestContext& ctx) {
  if (!ctx.client) return {};
  auto peer = ctx.client->peer();
  if (!peer) return {};
  return peer->client_name + " " + peer->client_version;
}

namespace {

RpcError method_not_found(std::string_view method) {
  return RpcError{rpc::METHOD_NOT_FOUND, std::string(method), std::nullopt};
}

RpcError invalid_params(std::string message) { return RpcError{rpc::INVALID_PARAMS, std::move(message), std::nullopt}; }

// Every check comes before set_peer, so a refused initialize leaves the stored peer as it was.
// Null capabilities count as absent and another non-object is refused, while a malformed
// clientInfo only leaves the name and version empty.
Answer initialize(const Json& params, const RequestContext& ctx) {
  auto version = params.find("protocolVersion");
  if (version == params.end() || !version->is_string())
    return std::unexpected(invalid_params("Invalid params: initialize needs \"protocolVersion\" (a text)"));
  PeerInfo peer;
  if (auto caps = params.find("capabilities"); caps != params.end() && !caps->is_null()) {
    if (!caps->is_object())
      return std::unexpected(invalid_params("Invalid params: \"capabilities\" must be an object"));
    peer.capabilities = *caps;
  }
  if (auto info = params.find("clientInfo"); info != params.end() && info->is_object()) {
    peer.client_name = util::get_string(*info, "name").value_or("");
    peer.client_version = util::get_string(*info, "version").value_or("");
  }
  peer.protocol_version = negotiate_revision(version->get_ref<const std::string&>());
  // Copied first because the peer is moved away on the next line and the answer still needs the
  // revision.
  auto negotiated = peer.protocol_version;
  if (ctx.client) ctx.client->set_peer(std::move(peer));
  return server_info(negotiated);
}

// Gives the listing methods with nothing to offer a valid empty answer instead of "method not
// found".
OrderedJson empty_list(const char* key) {
  OrderedJson r = OrderedJson::object();
  r[key] = OrderedJson::array();
  r["resultType"] = "complete";
  return r;
}

// Takes its members from server_info, so this answer and the one to initialize cannot drift apart.
// The single protocolVersion is left out in favour of the whole list of revisions.
Answer server_discover() {
  OrderedJson info = server_info();
  OrderedJson r = OrderedJson::object();
  r["supportedVersions"] = OrderedJson(supported_versions_json());
  r["capabilities"] = info["capabilities"];
  r["serverInfo"] = info["serverInfo"];
  r["instructions"] = info["instructions"];
  r["resultType"] = "complete";
  return r;
}

// Ends in one of three ways: an error when the bridge is closed, the list for the editor's
// operations and entity types when it is ready, or a list built without them when the wait gave
// nothing.
Answer tools_list(McpServer& server, const RequestContext& ctx) {
  std::optional<EditorReady> ready;
  if (server.bridge) {
    ready = bridge::wait_for_ready(*server.bridge, server.tools_list_wait, ctx.cancel);
    // A session whose editor cannot start tells why.
    if (auto why = server.bridge->closed_reason()) return std::unexpected(RpcError{rpc::INTERNAL_ERROR, *why, std::nullopt});
  }
  std::vector<tools::ToolDefinition> listed;
  if (ready) {
    listed = list_tools(ready->operations, ready->entityTypes);
  } else {
    // Without a bridge there is no editor to wait for, so no notifier is started. The answer
    // itself does not wait for the notifier.
    if (server.bridge) spawn_ready_notifier(server, ctx.client);
    listed = list_tools(std::nullopt, {});
  }
  // The trace gets only the names, the client the full definitions; one loop fills both in the
  // same order.
  Json names = Json::array();
  OrderedJson list = OrderedJson::array();
  for (const auto& t : listed) {
    names.push_back(t.name);
    list.push_back(tools::to_json(t));
  }
  Json fields = Json::object();
  fields["client"] = client_label(ctx);
  fields["tools"] = std::move(names);
  fields["editorReady"] = ready.has_value();
  trace::trace_event(server.trace, "list", fields);

  OrderedJson r = OrderedJson::object();
  r["tools"] = std::move(list);
  r["resultType"] = "complete";
  return r;
}

// Looks at the first content item only and compares the start of its text, so an answer that adds
// details after the prefix still counts.
bool is_shutting_down_text(const ToolResult& result) {
  if (result.content.empty() || !result.content[0].is_object()) return false;
  auto text = result.content[0].find("text");
  return text != result.content[0].end() && text->is_string() &&
         text->get_ref<const std::string&>().starts_with(SHUTTING_DOWN_PREFIX);
}

Json content_json(const ToolResult& result) {
  Json a = Json::array();
  for (const auto& item : result.content) a.push_back(Json(item));
  return a;
}

// The gates run in a fixed order: settings folder, the enabled switch, the tool's name, then the
// call itself. The first that fails supplies the result and the later ones do not run. Every
// outcome then passes through the same end: shutdown text, size limit, trace, answer.
Answer tools_call(McpServer& server, const Json& params, const RequestContext& ctx) {
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    return std::unexpected(invalid_params("Invalid params: tools/call needs \"name\" (a text)"));
  const std::string name = name_it->get<std::string>();
  // The request's own arguments, read in place.
  static const Json no_args = Json::object();
  const Json* given = &no_args;
  // An explicit null counts as no arguments; any other non-object, such as an array, is refused.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return std::unexpected(invalid_params("Invalid params: \"arguments\" must be an object"));
    given = &*a;
  }
  const Json& args = *given;

  Json request = Json::object();
  request["id"] = ctx.id;
  request["client"] = client_label(ctx);
  request["tool"] = name;
  request["args"] = args;
  // Written with the response, unless the call waits first.
  trace::HeldEntry request_entry(server.trace, "request", request);
  // A steady clock, so that a change of the system time during a call cannot distort the measured
  // duration.
  auto start = std::chrono::steady_clock::now();

  ToolResult result;
  // Read once for the whole call.
  std::optional<prefs::Settings> settings;
  // On this branch settings stays empty. Only the branches after the load below may dereference
  // it.
  if (auto unfit = platform::app_data_dir_problem(context::BUNDLE_IDENTIFIER)) {
    // Settings another user could have written are not read.
    result = error_result(fmt::format(
        "Zanfo MCP does not use its settings folder {}: make it a folder of yours that nobody else can write.",
        *unfit));
  } else if (!(settings = load_mcp_settings())->enabled) {
    result.content.push_back(mcp_off_error());
    result.is_error = true;
  } else if (!tools::find_tool_row(name)) {
    result = error_result(fmt::format("Unknown tool \"{}\".", quoted_argument(name)));
  } else {
    // The folders come from the same load that checked the switch, so one call never mixes two
    // states of the settings. They are moved out; settings must not be read for them afterwards.
    auto outcome = call_tool(server, name, args, ctx, std::move(settings->folders));
    // A tool's failure text becomes a result marked as an error, not an RpcError.
    result = outcome ? std::move(*outcome) : error_result(std::move(outcome.error()));
  }
  // A call the session's end cut short did nothing more (unless it says what
  // it wrote before).
  if (result.is_error && server.ending && ctx.cancel && ctx.cancel->cancelled() && !is_shutting_down_text(result))
    result = error_result(SHUTTING_DOWN_TEXT);
  // An answer the client's reader could not take is never sent.
  if (auto size = result_text_size(result); size > MAX_TOOL_RESULT_BYTES)
    result = error_result(answer_too_large_text(name, size));
  // The call's files and outputs are freed by now; the heap need not keep them.
  util::release_freed_memory();

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Json response = Json::object();
  response["id"] = ctx.id;
  response["tool"] = name;
  response["ms"] = ms;
  response["isError"] = result.is_error;
  // Built after the replacements above, so the trace shows what the client is sent, not the tool's
  // discarded result.
  response["content"] = content_json(result);
  response["structured"] = result.structured ? *result.structured : Json(nullptr);
  trace::trace_event(server.trace, "response", response);
  return to_json(result);
}

}  // namespace

// Order matters: initialize is dispatched before the revision check because it negotiates a
// revision instead of requiring a known one. An unsupported inline revision is refused before
// missing keys are looked for.
Answer handle_request(McpServer& server, std::string_view method, const Json& params, const RequestContext& ctx) {
  if (method == "initialize") return initialize(params, ctx);

  const Json& meta = ctx.meta;
  auto revision = inline_revision(meta);
  if (revision && !is_supported_version(*revision)) return std::unexpected(unsupported_version_error(*revision));
  bool per_request = ctx.client && ctx.client->per_request_mode();
  // Revisions compare as text, which for year-month-day dates is also their order. An inline
  // "2026-07-28" needs both _meta keys; an inline "2025-06-18" does not, unless the client is in
  // per-request mode or the method is server/discover.
  if (method == "server/discover" || per_request || (revision && *revision >= SERVER_PROTOCOL_VERSION)) {
    auto missing = missing_meta_keys(meta);
    if (!missing.empty()) return std::unexpected(missing_meta_error(missing));
  }

  // Answered only below the server's own revision, the inline one taking precedence over the one
  // from initialize. A session negotiated at "2025-11-25" gets an empty object, an inline
  // "2026-07-28" gets "method not found". With neither known, the empty text sorts below every
  // date and ping is answered.
  if (method == "ping") {
    std::string effective = revision.value_or("");
    if (!revision && ctx.client)
      if (auto peer = ctx.client->peer()) effective = peer->protocol_version;
    if (effective < SERVER_PROTOCOL_VERSION) return OrderedJson::object();
    return std::unexpected(method_not_found("ping"));
  }
  if (method == "server/discover") return server_discover();
  if (method == "tools/list") return tools_list(server, ctx);
  if (method == "tools/call") return tools_call(server, params, ctx);
  // No completions are offered: the values are empty whatever the params say.
  if (method == "completion/complete") {
    OrderedJson completion = OrderedJson::object();
    completion["values"] = OrderedJson::array();
    OrderedJson r = OrderedJson::object();
    r["completion"] = std::move(completion);
    return r;
  }
  if (method == "prompts/list") return empty_list("prompts");
  if (method == "resources/list") return empty_list("resources");
  if (method == "resources/templates/list") return empty_list("resourceTemplates");
  // logging/setLevel, prompts/get, resources/read, the subscription and task
  // methods, and anything else.
  return std::unexpected(method_not_found(method));
}

}  // namespace zanfo::mcp::server
