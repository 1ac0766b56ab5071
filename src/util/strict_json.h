#pragma once
// A strict JSON reader for the settings files. It keeps every object member
// in file order, repeats included, and every number as written, so each file
// reader can refuse what its format refuses (a repeated member, a fraction
// where an integer is asked, a value out of range).
//
// Refused as a whole: a byte-order mark or anything but white space (space,
// tab, line feed, carriage return) around the value, invalid UTF-8, control
// characters in strings, lone surrogate escapes, nesting deeper than the limit.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo::util::strict {

struct Member;

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  // String: the unescaped text. Number: the number as written.
  std::string text;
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
};

struct Member {
  std::string name;
  Value value;
};

inline constexpr std::size_t DEFAULT_DEPTH_LIMIT = 128;

// Parses exactly one JSON value; the error text says what and where.
std::expected<Value, std::string> parse(std::string_view text, std::size_t depth_limit = DEFAULT_DEPTH_LIMIT);

// The value of the member with that name when it occurs exactly once; an
// error text when it occurs more than once; nullopt (no error) when absent.
std::expected<const Value*, std::string> unique_member(const Value& object, std::string_view name);

}  // namespace zanfo::util::strict
