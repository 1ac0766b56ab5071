#include "mcp/server/jsonrpc.h"

namespace zanfo::mcp::server {

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

bool is_valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

namespace {

int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

Message invalid(int code, std::string message, Json id = nullptr) {
  Message m;
  m.kind = Message::Kind::Invalid;
  m.id = std::move(id);
  m.invalid = RpcError{code, std::move(message), std::nullopt};
  return m;
}

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this offset is in out
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    int v = hex4(text.substr(i + 2));
    if (v < 0xD800 || v > 0xDFFF) {
      i += 5;
      continue;
    }
    if (v <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      int lo = hex4(text.substr(i + 8));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;  // a pair
        continue;
      }
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied));
    out->append("\\uFFFD");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

Message parse_message(std::string_view line) {
  if (json_nesting_depth(line) > rpc::MAX_NESTING)
    return invalid(rpc::PARSE_ERROR, "Parse error: the message is nested too deeply");
  auto parsed = util::parse_json(line);
  // Lone surrogate escapes are valid JSON text (a cut emoji): they read as
  // U+FFFD, so that the request keeps its id.
  if (!parsed)
    if (auto mended = replace_lone_surrogates(line)) parsed = util::parse_json(*mended);
  if (!parsed) return invalid(rpc::PARSE_ERROR, "Parse error");
  Json& v = *parsed;
  if (v.is_array()) return invalid(rpc::INVALID_REQUEST, "Invalid Request: batches are not supported");
  if (!v.is_object()) return invalid(rpc::INVALID_REQUEST, "Invalid Request: a message is a JSON object");

  Json id = nullptr;
  bool has_id = false;
  auto method_it = v.find("method");
  if (auto it = v.find("id"); it != v.end() && it->is_null() && method_it == v.end() &&
                              (v.contains("result") || v.contains("error"))) {
    // A response to no request of ours: never answered.
    Message m;
    m.kind = v.contains("result") ? Message::Kind::Response : Message::Kind::ErrorReply;
    if (m.kind == Message::Kind::Response)
      m.result = std::move(v["result"]);
    else
      m.error = std::move(v["error"]);
    return m;
  }
  if (auto it = v.find("id"); it != v.end()) {
    if (!is_valid_id(*it)) return invalid(rpc::INVALID_REQUEST, "Invalid Request: the id must be a text or an integer");
    id = *it;
    has_id = true;
  }
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return invalid(rpc::INVALID_REQUEST, "Invalid Request: \"jsonrpc\" must be \"2.0\"", id);

  if (auto method = v.find("method"); method != v.end()) {
    if (!method->is_string()) return invalid(rpc::INVALID_REQUEST, "Invalid Request: the method must be a text", id);
    Message m;
    m.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
    m.id = id;
    m.method = method->get<std::string>();
    if (auto params = v.find("params"); params != v.end()) {
      if (params->is_object())
        m.params = std::move(*params);
      else if (params->is_array())
        return invalid(rpc::INVALID_PARAMS, "Invalid params: params must be an object", id);
      else
        return invalid(rpc::INVALID_REQUEST, "Invalid Request: params must be an object", id);
    }
    return m;
  }
  if (has_id) {
    if (auto result = v.find("result"); result != v.end()) {
      Message m;
      m.kind = Message::Kind::Response;
      m.id = id;
      m.result = std::move(*result);
      return m;
    }
    if (auto error = v.find("error"); error != v.end()) {
      Message m;
      m.kind = Message::Kind::ErrorReply;
      m.id = id;
      m.error = std::move(*error);
      return m;
    }
  } else if (v.contains("error")) {
    // An error the client could not tie to a request (id null).
    Message m;
    m.kind = Message::Kind::ErrorReply;
    m.error = v["error"];
    return m;
  }
  return invalid(rpc::INVALID_REQUEST, "Invalid Request: neither a request, a notification nor a response", id);
}

OrderedJson to_ordered(const Json& value) { return OrderedJson(value); }

std::string response_line(const Json& id, const OrderedJson& result) {
  OrderedJson m = OrderedJson::object();
  m["jsonrpc"] = "2.0";
  m["id"] = to_ordered(id);
  m["result"] = result;
  return util::dump_json(m);
}

std::string error_line(const Json& id, const RpcError& error) {
  OrderedJson e = OrderedJson::object();
  e["code"] = error.code;
  e["message"] = error.message;
  if (error.data) e["data"] = to_ordered(*error.data);
  OrderedJson m = OrderedJson::object();
  m["jsonrpc"] = "2.0";
  m["id"] = to_ordered(id);
  m["error"] = std::move(e);
  return util::dump_json(m);
}

std::string notification_line(std::string_view method, const std::optional<OrderedJson>& params) {
  OrderedJson m = OrderedJson::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  if (params) m["params"] = *params;
  return util::dump_json(m);
}

std::string request_line(const Json& id, std::string_view method, const std::optional<OrderedJson>& params) {
  OrderedJson m = OrderedJson::object();
  m["jsonrpc"] = "2.0";
  m["id"] = to_ordered(id);
  m["method"] = std::string(method);
  if (params) m["params"] = *params;
  return util::dump_json(m);
}

}  // namespace zanfo::mcp::server
