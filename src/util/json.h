#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zanfo {
// Objects with keys in byte order (the "maps" of the formats).
using Json = nlohmann::json;
// Objects with keys in insertion order (the "records" of the formats).
using OrderedJson = nlohmann::ordered_json;
}  // namespace zanfo

namespace zanfo::util {

// Parses JSON without throwing; nullopt on any error.
std::optional<Json> parse_json(std::string_view text);
std::optional<OrderedJson> parse_ordered_json(std::string_view text);

// Serialises without throwing: invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_json(const Json& value, int indent = -1);
std::string dump_json(const OrderedJson& value, int indent = -1);

// dump_json(value) (compact) appended to `out`, without a text of its own;
// a text as dump_json writes it as a JSON string.
void append_json(std::string& out, const Json& value);
void append_json(std::string& out, const OrderedJson& value);
void append_json_string(std::string& out, std::string_view text);

// The length of dump_json(value) (compact), counted without writing it.
std::size_t json_text_size(const Json& value);
std::size_t json_text_size(const OrderedJson& value);

// The member of an object, or null when the value is no object or lacks it.
const Json* find_member(const Json& obj, std::string_view key);

// Member readers that answer nullopt when the member is missing or has another type.
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<std::int64_t> get_int(const Json& obj, std::string_view key);

// A JSON integer of 0 or more; nullopt for anything else.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// A JSON string literal of the text (quotes included), safe inside a script:
// U+2028 and U+2029 are escaped too.
std::string json_quote(std::string_view text);

}  // namespace zanfo::util
