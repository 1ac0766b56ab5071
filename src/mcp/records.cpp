/*
 * Converts the records of the MCP channels from and to JSON, with each refusal given as a text
 * that names the offending member or type. The object and array forms of EditorReady both pass
 * through read_member, so they share the same checks, and parse_editor_ready only adds strict
 * parsing in front. The small read helpers answer the other way round from the public functions: a
 * returned text is the error, and nullopt means success.
 */
#include "mcp/records.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "util/strict_json.h"
#include "util/text.h"

namespace zanfo::mcp {

namespace {

const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
  }
}

std::optional<std::string> read_version(const Json& v, std::string& out) {
  if (!v.is_string()) return fmt::format("\"version\": expected a string, found {}", type_name(v));
  out = v.get<std::string>();
  return std::nullopt;
}

// Takes 0 to 4294967295. 4294967296 and -1 are out of range, while 2.0 is refused as a
// floating-point number even though its value is whole.
std::optional<std::string> read_protocol(const Json& v, std::uint32_t& out) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return fmt::format("\"protocol\": {} is out of range", n);
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  // Must come after the unsigned test, because is_number_integer is true for unsigned values too:
  // 18446744073709551615 would be read here as -1 and reported as such. What arrives here is held
  // as signed, such as a Json built from an int.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fmt::format("\"protocol\": {} is out of range", n);
    out = static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  return fmt::format("\"protocol\": expected an unsigned 32-bit integer, found {}", type_name(v));
}

std::optional<std::string> read_texts(const Json& v, const char* key, std::vector<std::string>& out) {
  if (!v.is_array()) return fmt::format("\"{}\": expected an array of strings, found {}", key, type_name(v));
  // Collected aside so that out keeps its old value when an element fails. For ["a", 7] the error
  // names index 1, counting from zero.
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string())
      return fmt::format("\"{}\"[{}]: expected a string, found {}", key, i, type_name(v[i]));
    texts.push_back(v[i].get<std::string>());
  }
  out = std::move(texts);
  return std::nullopt;
}

std::optional<std::string> read_member(std::size_t index, const Json& v, EditorReady& r) {
  switch (index) {
    case 0: return read_version(v, r.version);
    case 1: return read_protocol(v, r.protocol);
    case 2: return read_texts(v, "operations", r.operations);
    default: return read_texts(v, "entityTypes", r.entityTypes);
  }
}

// The order is also the element order of the array form and the case order in read_member, so a
// new key has to be added in all of them, along with the limits of 4 below.
constexpr const char* READY_KEYS[] = {"version", "protocol", "operations", "entityTypes"};

bool utf8_ok(const std::string& s) { return util::is_valid_utf8(s); }

}  // namespace

std::expected<EditorReady, std::string> editor_ready_from_json(const Json& value) {
  EditorReady r;
  if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(READY_KEYS[i]);
      // Only an absent key keeps its default; a key that is present with null goes on to
      // read_member and is refused.
      if (it == value.end()) continue;
      if (auto err = read_member(i, *it, r)) return std::unexpected(*err);
    }
    return r;
  }
  if (value.is_array()) {
    // Also keeps the index within read_member's cases, where a fifth element would land in the
    // default and replace entityTypes. A short array is fine: ["1.0", 2] sets version and protocol
    // and leaves both lists empty.
    if (value.size() > 4)
      return std::unexpected(fmt::format("expected at most 4 elements, found {}", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto err = read_member(i, value[i], r)) return std::unexpected(*err);
    return r;
  }
  return std::unexpected(fmt::format("expected an object, found {}", type_name(value)));
}

std::expected<EditorReady, std::string> parse_editor_ready(std::string_view text) {
  auto v = util::strict::parse(text, {.accept_lone_surrogates = false});
  if (!v) return std::unexpected(v.error());
  // Has to look at the strict tree before to_json, since a Json object holds one value per key and
  // the repeat would no longer show.
  if (auto name = util::strict::repeated_member(*v)) return std::unexpected(fmt::format("duplicate field `{}`", *name));
  auto j = util::strict::to_json(*v);
  if (!j) return std::unexpected(j.error());
  return editor_ready_from_json(*j);
}

OrderedJson to_json(const EditorReady& ready) {
  OrderedJson j = OrderedJson::object();
  j["version"] = ready.version;
  j["protocol"] = ready.protocol;
  j["operations"] = ready.operations;
  j["entityTypes"] = ready.entityTypes;
  return j;
}

std::expected<EditorError, std::string> editor_error_from_json(const Json& value) {
  // An array that does not fit falls through to the object test, so ["TIMEOUT", 5] is reported as
  // "expected an object, found an array".
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string())
    return EditorError{value[0].get<std::string>(), value[1].get<std::string>()};
  if (!value.is_object()) return std::unexpected(fmt::format("expected an object, found {}", type_name(value)));
  auto code = value.find("code");
  auto message = value.find("message");
  // Both members are looked for before either type is checked: {"code": 1} is answered with the
  // missing message, not with the wrong code.
  if (code == value.end()) return std::unexpected(std::string("missing field `code`"));
  if (message == value.end()) return std::unexpected(std::string("missing field `message`"));
  if (!code->is_string()) return std::unexpected(fmt::format("\"code\": expected a string, found {}", type_name(*code)));
  if (!message->is_string())
    return std::unexpected(fmt::format("\"message\": expected a string, found {}", type_name(*message)));
  return EditorError{code->get<std::string>(), message->get<std::string>()};
}

OrderedJson to_json(const EditorError& error) {
  OrderedJson j = OrderedJson::object();
  j["code"] = error.code;
  j["message"] = error.message;
  return j;
}

std::expected<OrderedJson, std::string> to_json(const CurrentDoc& doc) {
  // JSON text has to be UTF-8 while a Linux path can hold other bytes, so this is settled before
  // anything is built. A bad label or name fails with the same words about a path.
  if (!utf8_ok(doc.label) || !utf8_ok(doc.name) || (doc.path && !utf8_ok(*doc.path)))
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  OrderedJson j = OrderedJson::object();
  j["label"] = doc.label;
  j["name"] = doc.name;
  // The key is written even without a path; current_doc_from_json turns the null back into an
  // empty optional.
  if (doc.path)
    j["path"] = *doc.path;
  else
    j["path"] = nullptr;
  return j;
}

std::expected<CurrentDoc, std::string> current_doc_from_json(const Json& value) {
  auto bad = [](std::string reason) { return std::unexpected(fmt::format("Bad answer from Zanfo: {}", reason)); };
  if (!value.is_object()) return bad(fmt::format("expected an object, found {}", type_name(value)));
  CurrentDoc doc;
  // The label is checked first, so it is the one reported when both are wrong. The keys are
  // wrapped in string_view below to compare their text, not their pointers.
  for (const char* key : {"label", "name"}) {
    auto it = value.find(key);
    if (it == value.end()) return bad(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return bad(fmt::format("\"{}\": expected a string, found {}", key, type_name(*it)));
    (std::string_view(key) == "label" ? doc.label : doc.name) = it->get<std::string>();
  }
  // An empty string is kept as a path and stays distinct from none.
  if (auto it = value.find("path"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return bad(fmt::format("\"path\": expected a string or null, found {}", type_name(*it)));
    doc.path = it->get<std::string>();
  }
  return doc;
}

}  // namespace zanfo::mcp
