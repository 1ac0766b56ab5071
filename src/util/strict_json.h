#pragma once
// A strict JSON reader for the settings files. It keeps every object member
// in file order, repeats included, and every number as written, so each file
// reader can refuse what its format refuses (a repeated member, a fraction
// where an integer is asked, a value out of range).
//
// Refused as a whole: a byte-order mark or anything but white space (space,
// tab, line feed, carriage return) around the value, invalid UTF-8, control
// characters in strings, nesting deeper than the limit. Well-formed values
// no reader can use, a number past a double's range or a string with a lone
// surrogate escape, are kept and marked, so that a reader can skip them where
// it skips unknown members; lone surrogates may be refused instead.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace zanfo::util::strict {

struct Member;

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  // String: the unescaped text. Number: the number as written.
  std::string text;
  // A string whose text holds U+FFFD for a lone surrogate escape.
  bool lone_surrogate = false;
  // A number too large for a double (one too small reads as zero).
  bool out_of_range = false;
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in file order

  bool is_null() const { return type == Type::Null; }
  bool is_bool() const { return type == Type::Bool; }
  bool is_number() const { return type == Type::Number; }
  bool is_string() const { return type == Type::String; }
  bool is_array() const { return type == Type::Array; }
  bool is_object() const { return type == Type::Object; }

  // A number written without fraction or exponent (and not "-0"), within the
  // range.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint32_t> as_u32() const;
  std::optional<std::int32_t> as_i32() const;
  // The text of a string without lone surrogates.
  std::optional<std::string_view> as_string() const;
};

struct Member {
  std::string name;
  Value value;
};

inline constexpr std::size_t DEFAULT_DEPTH_LIMIT = 128;

struct Options {
  std::size_t depth_limit = DEFAULT_DEPTH_LIMIT;
  // false: a lone surrogate escape (in a value or a member name) refuses the text.
  bool accept_lone_surrogates = true;
};

// Parses exactly one JSON value; the error text says what and where.
std::expected<Value, std::string> parse(std::string_view text, Options options = {});

// The value as nlohmann JSON (objects by name, a repeated name keeps its last
// value; integers as integers); fails on a number past a double's range or a
// lone surrogate, which that form cannot hold.
std::expected<Json, std::string> to_json(const Value& value);

// The value of the member with that name when it occurs exactly once; an
// error text when it occurs more than once; nullopt (no error) when absent.
std::expected<const Value*, std::string> unique_member(const Value& object, std::string_view name);

// The first member name given twice in one object, at any depth.
std::optional<std::string> repeated_member(const Value& value);

}  // namespace zanfo::util::strict
