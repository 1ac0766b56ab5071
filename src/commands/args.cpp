/*
 * Reads typed arguments out of a command request and words the errors for those that do not fit.
 * Each typed reader calls lookup, which settles raw payloads, missing keys and nulls, then checks
 * the JSON type itself. The readers return an error text instead of throwing, and all these texts
 * are built by invalid_args, so they name the key and the command. header is separate and searches
 * the request headers.
 */
#include "commands/args.h"

#include <fmt/format.h>

#include <cctype>

namespace zanfo::commands {

using platform::CommandRequest;

// These words end up in the error text through wrong_type. Signed and unsigned integers share one
// wording, and kinds not listed, such as binary, fall to the default.
const char* found_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
  }
}


std::string invalid_args(const CommandRequest& req, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, req.name, reason);
}
// For key "target" of a command "x" the full text is: invalid args `target` for command `x`:
// command x missing required key target.
std::string missing_key(const CommandRequest& req, std::string_view key) {
  return invalid_args(req, key, fmt::format("command {} missing required key {}", req.name, key));
}
std::string wrong_type(const CommandRequest& req, std::string_view key, const Json& v, std::string_view expected) {
  return invalid_args(req, key, fmt::format("invalid type: {}, expected {}", found_type(v), expected));
}

// The pointer leads into req.args and is valid only as long as the request is. Arguments that are
// not an object give null, so they look like a missing key.
const Json* member(const CommandRequest& req, const char* key) {
  if (req.is_raw() || !req.args.is_object()) return nullptr;
  auto it = req.args.find(key);
  return it == req.args.end() ? nullptr : &*it;
}

std::string bytes_payload(const CommandRequest& req, std::string_view key) {
  return invalid_args(
      req, key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", req.name, key));
}

// A raw payload is an error even for an optional key. For an optional key, absent and null both
// succeed with a null pointer. For a required key, success is never a null pointer, so those
// readers dereference it unchecked; a JSON null comes back as a value and fails their type check
// as "null".
std::expected<const Json*, std::string> lookup(const CommandRequest& req, const char* key, bool required) {
  if (req.is_raw()) return std::unexpected(bytes_payload(req, key));
  const Json* v = member(req, key);
  if (v && v->is_null() && !required) return nullptr;
  if (!v && required) return std::unexpected(missing_key(req, key));
  return v;
}

std::expected<std::uint64_t, std::string> u64_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, true);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  // A value that non_negative_integer does not accept is reported by its JSON type, not by its
  // value.
  if (auto n = util::non_negative_integer(*v)) return *n;
  return std::unexpected(wrong_type(req, key, *v, "u64"));
}

// Nothing is converted: 0, 1 and the string "true" are all rejected.
std::expected<bool, std::string> bool_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, true);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  if (!v->is_boolean()) return std::unexpected(wrong_type(req, key, *v, "a boolean"));
  return v->get<bool>();
}

std::expected<std::string, std::string> string_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, true);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  if (!v->is_string()) return std::unexpected(wrong_type(req, key, *v, "a string"));
  return v->get<std::string>();
}

// Integers are accepted too and widened to double, so 3 gives 3.0.
std::expected<double, std::string> number_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, true);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  if (!v->is_number()) return std::unexpected(wrong_type(req, key, *v, "f64"));
  return v->get<double>();
}

// The outer result tells a bad value from a good one; the inner optional is empty when the key is
// absent or null.
std::expected<std::optional<double>, std::string> opt_number_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, false);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  if (!v) return std::optional<double>{};
  if (!v->is_number()) return std::unexpected(wrong_type(req, key, *v, "f64"));
  return std::optional<double>(v->get<double>());
}

// An empty string is a present value, distinct from the empty optional given for an absent or null
// key.
std::expected<std::optional<std::string>, std::string> opt_string_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, false);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(req, key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// 4294967295 is the largest value accepted. 4294967296 and -1 get the "invalid value" text with
// the number in it, while 5.0 is a float and gets the "invalid type" one.
std::expected<std::optional<std::uint32_t>, std::string> opt_u32_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, false);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  if (!v) return std::optional<std::uint32_t>{};
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFull)
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  // Serves integers stored as signed. The library also counts unsigned values as integers, so
  // those too large for the branch above are tested here again, fail the range and reach the error
  // below.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 0xFFFFFFFFll)
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  if (v->is_number_integer())
    return std::unexpected(invalid_args(req, key, fmt::format("invalid value: integer `{}`, expected u32", v->dump())));
  return std::unexpected(wrong_type(req, key, *v, "u32"));
}

std::expected<std::optional<bool>, std::string> opt_bool_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, false);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(wrong_type(req, key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

// An empty array gives an empty list. The first item that is not a string fails the whole call,
// with an error naming the list's key but not the item's position.
std::expected<std::vector<std::string>, std::string> string_list_arg(const CommandRequest& req, const char* key) {
  auto found = lookup(req, key, true);
  if (!found) return std::unexpected(found.error());
  const Json* v = *found;
  if (!v->is_array()) return std::unexpected(wrong_type(req, key, *v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(wrong_type(req, key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Only the request's header name is lowered, so lower_name must already be in lower case or it
// will not match. The first matching header wins.
std::optional<std::string> header(const CommandRequest& req, std::string_view lower_name) {
  for (const auto& [k, v] : req.headers) {
    if (k.size() != lower_name.size()) continue;
    bool same = true;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char;
    // the other side is cast too so that bytes above 127 compare equal.
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == static_cast<unsigned char>(lower_name[i]);
    if (same) return v;
  }
  return std::nullopt;
}

}  // namespace zanfo::commands
