/*
 * Wraps nlohmann JSON so that bad text comes back as an empty result and ill-formed strings get
 * replacement characters, where the library would throw. The sorted and the insertion-ordered
 * object types share one template for appending and one for measuring. The typed member readers go
 * through find_member, so a value that is no object reads as a missing member. Strings of plain
 * printable ASCII take a short path past the serializer.
 */
#include "util/json.h"

#include <algorithm>

namespace zanfo::util {

std::optional<Json> parse_json(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which has to be caught here
  // before it passes for data.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
  OrderedJson j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Printable ASCII without a quote or a backslash: a JSON string as it is.
bool plain_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

template <class J>
void append_compact(std::string& out, const J& value) {
  // This serializer writes straight into `out`, where dump() would build a string first. It
  // belongs to the library's internal detail namespace, so a library upgrade can change it, and
  // its settings must stay equal to those of dump_json.
  nlohmann::detail::serializer<J> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                    J::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

}  // namespace

void append_json(std::string& out, const Json& value) { append_compact(out, value); }
void append_json(std::string& out, const OrderedJson& value) { append_compact(out, value); }

void append_json_string(std::string& out, std::string_view text) {
  if (!plain_text(text)) return append_compact(out, Json(std::string(text)));
  out.push_back('"');
  out += text;
  out.push_back('"');
}

namespace {

// A string as dump_json writes it, quotes included.
std::size_t quoted_size(std::string_view s) {
  std::size_t n = 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

template <class J>
std::size_t text_size(const J& v) {
  switch (v.type()) {
    case J::value_t::string: return quoted_size(v.template get_ref<const typename J::string_t&>());
    case J::value_t::array: {
      std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (const auto& e : v) n += text_size(e);
      return n;
    }
    case J::value_t::object: {
      // Braces plus the commas between members; each member then adds a colon. {"a":1,"b":2} gives
      // 3 + 5 + 5 = 13.
      std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (auto it = v.begin(); it != v.end(); ++it) n += quoted_size(it.key()) + 1 + text_size(it.value());
      return n;
    }
    default: return v.dump(-1, ' ', false, J::error_handler_t::replace).size();
  }
}

}  // namespace

std::size_t json_text_size(const Json& value) { return text_size(value); }
std::size_t json_text_size(const OrderedJson& value) { return text_size(value); }

const Json* find_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into `obj` and is good only while that member stays in place.
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
  const Json* m = find_member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::int64_t> get_int(const Json& obj, std::string_view key) {
  const Json* m = find_member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) {
    // The library counts unsigned values as integers too. 9223372036854775808 would turn negative
    // in the cast below, so it is refused.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return m->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built from a signed C++ integer is stored as signed even when it is 0 or more.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::string json_quote(std::string_view text) {
  // Plain printable ASCII needs no escape.
  if (plain_text(text)) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
  }
  std::string out = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028 / U+2029 end a line in older script engines.
  std::string res;
  res.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Both separators are E2 80 followed by A8 or A9 in UTF-8. The skip of 2 and the loop's own
    // step pass all three bytes.
    if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xE2 &&
        static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      res += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      res += out[i];
    }
  }
  return res;
}

}  // namespace zanfo::util
