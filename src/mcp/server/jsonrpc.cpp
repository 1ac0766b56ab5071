/*
 * Turns a line from the client into a classified Message and writes the lines that go back.
 * parse_message leads: it measures the nesting, cuts out the id's raw text, parses, and parses
 * once more from a mended copy if that failed. The id travels as raw text beside its parsed value,
 * so that the answer can repeat it exactly. The small scanners only find where strings and values
 * end; they do not check that the text is valid JSON, which is left to the parser.
 */
#include "mcp/server/jsonrpc.h"

#include <cmath>

namespace zanfo::mcp::server {

// Counts brackets in one pass without recursion, so very deep input costs no stack. {"a":[1,"[["]}
// gives 2, as the brackets inside the string do not count.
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
        // The depth is unsigned: without the test a stray closing bracket would wrap it to a huge
        // value.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

bool is_valid_id(const Json& id) {
  if (id.is_number_float()) {
    double d = id.get<double>();
    // 1.0 passes and 1.5 does not. The finite test is needed because infinity equals its own
    // truncation.
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return id.is_string() || id.is_number_integer();
}

namespace {

constexpr auto NPOS = std::string_view::npos;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// Just past the closing quote of the string that starts at i.
std::size_t string_end(std::string_view t, std::size_t i) {
  // The character after a backslash is skipped unread, so an escaped quote does not end the
  // string. An unclosed string gives NPOS.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return NPOS;
}

// Just past the value that starts at i.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return NPOS;
  char c = t[i];
  if (c == '"') return string_end(t, i);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter, so a mismatched pair such as [} passes here; the
    // parser is what rejects it.
    std::size_t depth = 0;
    for (; i < t.size(); ++i) {
      char d = t[i];
      if (d == '"') {
        auto e = string_end(t, i);
        if (e == NPOS) return NPOS;
        // One back from the end of the string, because the loop's own increment follows.
        i = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return NPOS;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_ws(t[i])) ++i;
  // For a number or a literal. Equal to the start when no value stands there, which raw_member
  // takes as the end of its scan.
  return i;
}

bool key_equals(std::string_view quoted, std::string_view name) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == NPOS) return inner == name;
  auto mended = replace_lone_surrogates(quoted);
  auto key = util::parse_json(mended ? std::string_view(*mended) : quoted);
  return key && key->is_string() && key->get_ref<const std::string&>() == name;
}

// The digits of a JSON number: its value is whole.
bool is_whole_number_text(std::string_view t) {
  // Collects the digits without the point and counts those after it, so the number is the digits
  // times ten to the power of exponent minus that count. No conversion to double takes place,
  // hence no limit on size.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  std::string digits;
  long long frac = 0;
  std::size_t start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits.push_back(t[i++]);
  if (i == start) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t f = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits.push_back(t[i++]);
    if (i == f) return false;
    frac = static_cast<long long>(i - f);
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    std::size_t e = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Further digits are dropped once the exponent is this large, which keeps it from
      // overflowing.
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (i == e) return false;
    if (neg) exp = -exp;
  }
  if (i != t.size()) return false;
  if (digits.find_first_not_of('0') == std::string::npos) return true;  // zero
  // A negative scale must be covered by trailing zeros. 1.50e1 has digits 150 and scale 1 - 2 =
  // -1; its one trailing zero covers that, so it is whole (15). 1.5 has digits 15, scale -1 and no
  // zero, so it is not.
  long long scale = exp - frac;
  if (scale >= 0) return true;
  auto zeros = static_cast<long long>(digits.size() - 1 - digits.find_last_not_of('0'));
  return zeros >= -scale;
}

// Gives -1 for fewer than four characters or a character that is not a hex digit. That lies
// outside the surrogate range, so the caller treats it as any other escape.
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

// Leaves id_text at "null"; parse_message sets it through with_id once the id has been read.
Message invalid(int code, std::string message, Json id = nullptr) {
  Message m;
  m.kind = Message::Kind::Invalid;
  m.id = std::move(id);
  m.invalid = RpcError{code, std::move(message), std::nullopt};
  return m;
}

}  // namespace

// Nothing is allocated until the first lone surrogate turns up; from then on the unchanged
// stretches between replacements are copied whole.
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
      // With the loop's increment this passes the six characters of the escape.
      i += 5;
      continue;
    }
    // A high half counts only with a low half right behind it. A valid v means that four digits
    // were read, so offset i + 6 is still within the text and substr cannot throw.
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

bool is_valid_id_text(std::string_view text) {
  // The closing quote must be the last character, so nothing may follow the string.
  if (text.size() >= 2 && text.front() == '"') return string_end(text, 0) == text.size();
  return is_whole_number_text(text);
}

// The result is a view into text and lives only as long as it. Where the text stops being well
// formed, the scan ends with what it has found so far.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view name) {
  std::size_t i = skip_ws(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skip_ws(text, i + 1);
  if (i < text.size() && text[i] == '}') return std::nullopt;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return found;
    std::size_t key_end = string_end(text, i);
    if (key_end == NPOS) return found;
    std::string_view key = text.substr(i, key_end - i);
    i = skip_ws(text, key_end);
    if (i >= text.size() || text[i] != ':') return found;
    i = skip_ws(text, i + 1);
    std::size_t end = value_end(text, i);
    if (end == NPOS || end == i) return found;
    // value_end has already stepped over the whole value, so members of nested objects are never
    // compared: {"params":{"id":1},"id":2} gives 2 for id. A later duplicate overwrites an earlier
    // one.
    if (key_equals(key, name)) found = text.substr(i, end - i);
    i = skip_ws(text, end);
    if (i >= text.size() || text[i] != ',') return found;
    i = skip_ws(text, i + 1);
  }
}

namespace {

// The id as a value, for keys and the trace: a whole number past a double's
// range stays its text.
Json id_value(std::string_view raw) {
  auto mended = replace_lone_surrogates(raw);
  auto v = util::parse_json(mended ? std::string_view(*mended) : raw);
  if (v) return std::move(*v);
  return Json(std::string(raw));
}

}  // namespace

Message parse_message(std::string_view line) {
  if (json_nesting_depth(line) > rpc::MAX_NESTING)
    return invalid(rpc::PARSE_ERROR, "Parse error: the message is nested too deeply");
  // Taken from the line as received, before the retry below can change the text.
  auto raw_id = raw_member(line, "id");
  auto parsed = util::parse_json(line);
  if (!parsed) {
    // Lone surrogate escapes are valid JSON text (a cut emoji): they read as
    // U+FFFD. An id the reader cannot hold (1e400) stands aside meanwhile,
    // so that the request keeps its id.
    std::string text;
    if (raw_id && !raw_id->starts_with('"')) {
      // raw_member returned a view into line, so the pointer difference is its offset.
      // {"id":1e400} is retried as {"id":0}, and the real id is read from raw_id further down.
      auto at = static_cast<std::size_t>(raw_id->data() - line.data());
      text.reserve(line.size());
      text.append(line.substr(0, at)).append("0").append(line.substr(at + raw_id->size()));
    } else {
      text.assign(line);
    }
    auto mended = replace_lone_surrogates(text);
    parsed = util::parse_json(mended ? *mended : text);
  }
  if (!parsed) return invalid(rpc::PARSE_ERROR, "Parse error");
  Json& v = *parsed;
  if (v.is_array()) return invalid(rpc::INVALID_REQUEST, "Invalid Request: batches are not supported");
  if (!v.is_object()) return invalid(rpc::INVALID_REQUEST, "Invalid Request: a message is a JSON object");

  Json id = nullptr;
  bool has_id = false;
  auto method_it = v.find("method");
  // The only place where a null id is accepted. With a method, or with neither result nor error,
  // it goes on to the id check below and is refused.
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
  std::string id_text = "null";
  if (auto it = v.find("id"); it != v.end()) {
    // Checks the raw text, not the parsed value, which may be the 0 put in for the retry.
    if (!raw_id || !is_valid_id_text(*raw_id))
      return invalid(rpc::INVALID_REQUEST, "Invalid Request: the id must be a text or an integer");
    id = id_value(*raw_id);
    id_text.assign(*raw_id);
    has_id = true;
  }
  // The returns from here on go through this, so that even a refusal carries the client's id. That
  // is why the id is read before the version is checked.
  auto with_id = [&](Message m) {
    m.id_text = id_text;
    return m;
  };
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return with_id(invalid(rpc::INVALID_REQUEST, "Invalid Request: \"jsonrpc\" must be \"2.0\"", id));

  if (auto method = v.find("method"); method != v.end()) {
    if (!method->is_string()) return with_id(invalid(rpc::INVALID_REQUEST, "Invalid Request: the method must be a text", id));
    Message m;
    // A method decides first: a message that also has a result or an error is still a request or a
    // notification.
    m.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
    m.id = id;
    m.method = method->get<std::string>();
    // Without this member params stays the default empty object, so the handlers can search it
    // directly. JSON-RPC itself allows an array, hence the params error for it; null and plain
    // values make the whole request invalid.
    if (auto params = v.find("params"); params != v.end()) {
      if (params->is_object())
        m.params = std::move(*params);
      else if (params->is_array())
        return with_id(invalid(rpc::INVALID_PARAMS, "Invalid params: params must be an object", id));
      else
        return with_id(invalid(rpc::INVALID_REQUEST, "Invalid Request: params must be an object", id));
    }
    return with_id(std::move(m));
  }
  // If both are present, result wins over error.
  if (has_id) {
    if (auto result = v.find("result"); result != v.end()) {
      Message m;
      m.kind = Message::Kind::Response;
      m.id = id;
      m.result = std::move(*result);
      return with_id(std::move(m));
    }
    if (auto error = v.find("error"); error != v.end()) {
      Message m;
      m.kind = Message::Kind::ErrorReply;
      m.id = id;
      m.error = std::move(*error);
      return with_id(std::move(m));
    }
  } else if (v.contains("error")) {
    // An error the client could not tie to a request (id null).
    Message m;
    m.kind = Message::Kind::ErrorReply;
    m.error = v["error"];
    return with_id(std::move(m));
  }
  // Also reached by a result without any id, since nothing says which request it belongs to.
  return with_id(invalid(rpc::INVALID_REQUEST, "Invalid Request: neither a request, a notification nor a response", id));
}

OrderedJson to_ordered(const Json& value) { return OrderedJson(value); }

// Put together by hand so that the id's text goes in unchanged: 1.0 stays 1.0. id_text must
// therefore already be valid JSON; it is neither quoted nor escaped here.
std::string response_line(std::string_view id_text, const OrderedJson& result) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out.append(id_text).append(",\"result\":");
  util::append_json(out, result);
  out.push_back('}');
  return out;
}

std::string error_line(std::string_view id_text, const RpcError& error) {
  OrderedJson e = OrderedJson::object();
  e["code"] = error.code;
  e["message"] = error.message;
  // Left out when there is none, not written as null.
  if (error.data) e["data"] = to_ordered(*error.data);
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out.append(id_text).append(",\"error\":").append(util::dump_json(e)).push_back('}');
  return out;
}

std::string notification_line(std::string_view method, const std::optional<OrderedJson>& params) {
  OrderedJson m = OrderedJson::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  if (params) m["params"] = *params;
  return util::dump_json(m);
}

// Here the id is a value written like the other members, as there is no client text to repeat.
std::string request_line(const Json& id, std::string_view method, const std::optional<OrderedJson>& params) {
  OrderedJson m = OrderedJson::object();
  m["jsonrpc"] = "2.0";
  m["id"] = to_ordered(id);
  m["method"] = std::string(method);
  if (params) m["params"] = *params;
  return util::dump_json(m);
}

}  // namespace zanfo::mcp::server
