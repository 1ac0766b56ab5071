/*
 * Parses JSON into a tree that keeps member order, repeated names and the exact text of numbers,
 * and marks values that ordinary JSON cannot hold. A recursive descent parser moves one shared
 * byte position through the text; the first error is recorded with that position and ends the
 * parse. Integers are read from the number text only when asked for. The conversion to Json
 * refuses marked values but merges repeated names, so those have to be looked for in the tree
 * beforehand.
 */
#include "util/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "util/utf8.h"

namespace zanfo::util::strict {

namespace {

// Reads one text once: pos_ is never rewound to the start, so document() is meant for a single
// call. The text is held as a view and must outlive the parser, while the resulting tree owns its
// strings.
class Parser {
 public:
  Parser(std::string_view text, Options options) : s_(text), opt_(options) {}

  std::expected<Value, std::string> document() {
    // Checked for the whole text first, so that string() can copy bytes above ASCII without
    // looking at them.
    if (!is_valid_utf8(s_)) return fail("invalid UTF-8");
    skip_ws();
    Value v;
    if (!value(v, 0)) return std::unexpected(error_);
    skip_ws();
    // "1 2" fails here with "trailing characters at byte 2".
    if (pos_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  Options opt_;
  std::string error_;

  std::unexpected<std::string> fail(std::string_view what) {
    error_ = fmt::format("{} at byte {}", what, pos_);
    return std::unexpected(error_);
  }
  // Lets the bool functions record an error and return false in one statement; the caller passes
  // the false up unchanged.
  bool set_error(std::string_view what) {
    fail(what);
    return false;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Has no bounds check: at_end() must have been ruled out first.
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    // Near the end substr gives a shorter piece, which compares unequal. What follows the word is
    // left to the caller, so "truex" fails there on the x.
    if (s_.substr(pos_, word.size()) != word) return set_error("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Expects white space to be skipped already. `depth` counts the arrays and objects around this
  // value.
  bool value(Value& out, std::size_t depth) {
    if (at_end()) return set_error("unexpected end of input");
    switch (peek()) {
      case 'n':
        out.type = Value::Type::Null;
        return literal("null");
      case 't':
        out.type = Value::Type::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.type = Value::Type::Bool;
        out.boolean = false;
        return literal("false");
      case '"':
        out.type = Value::Type::String;
        return string(out.text, out.lone_surrogate);
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          out.type = Value::Type::Number;
          return number(out);
        }
        return set_error("unexpected character");
    }
  }

  bool array(Value& out, std::size_t depth) {
    // This bounds the recursion and so the stack. With a limit of 2, [[1]] passes and [[[1]]]
    // fails; plain values add no depth.
    if (depth > opt_.depth_limit) return set_error("nesting too deep");
    out.type = Value::Type::Array;
    ++pos_;  // '['
    skip_ws();
    // The empty array is settled before the loop, since the loop demands a value each time round.
    // That is why "[1,]" is refused.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value item;
      if (!value(item, depth)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return set_error("unterminated array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return set_error("expected ',' or ']'");
    }
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > opt_.depth_limit) return set_error("nesting too deep");
    out.type = Value::Type::Object;
    ++pos_;  // '{'
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end() || peek() != '"') return set_error("expected a member name");
      Member m;
      bool lone = false;
      if (!string(m.name, lone)) return false;
      skip_ws();
      if (at_end() || peek() != ':') return set_error("expected ':'");
      ++pos_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      // Appended without looking for an earlier member of the same name, so unique_member and
      // repeated_member can still find both.
      out.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return set_error("unterminated object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return set_error("expected ',' or '}'");
    }
  }

  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(Value& v) {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return set_error("invalid number");
    // A leading zero stands alone: "01" ends after the 0, and the caller then refuses the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return set_error("invalid number");
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return set_error("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return set_error("invalid number");
    }
    // The text is kept as written, so 1, 1.0 and 1e0 stay apart and large integers lose no digits.
    v.text.assign(s_.substr(start, pos_ - start));
    v.out_of_range = overflows_double(v.text);
    return true;
  }

  // A number too large for a double; one too small reads as zero.
  static bool overflows_double(std::string_view t) {
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc()) return std::isinf(d);
    // This error covers both too large and too small, so the rest finds the decimal exponent of
    // the first nonzero digit to tell them apart.
    if (r.ec != std::errc::result_out_of_range) return false;
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);
    std::size_t i = 0;
    while (i < t.size() && t[i] == '0') ++i;
    // "1234e400" gives 3 + 400 = 403, too large. "0.001e-400" has two zeros after the point and
    // gives -3 - 400 = -403, too small.
    std::int64_t e10;
    std::size_t int_digits = 0;
    while (i + int_digits < t.size() && t[i + int_digits] >= '0' && t[i + int_digits] <= '9') ++int_digits;
    i += int_digits;
    if (int_digits > 0) {
      e10 = static_cast<std::int64_t>(int_digits) - 1;
    } else {
      if (i < t.size() && t[i] == '.') ++i;
      std::int64_t zeros = 0;
      while (i < t.size() && t[i] == '0') ++i, ++zeros;
      if (i >= t.size() || t[i] < '1' || t[i] > '9') return false;  // zero
      e10 = -(zeros + 1);
    }
    auto epos = t.find_first_of("eE");
    if (epos != std::string_view::npos) {
      std::string_view ev = t.substr(epos + 1);
      bool neg = !ev.empty() && ev.front() == '-';
      if (!ev.empty() && (ev.front() == '-' || ev.front() == '+')) ev.remove_prefix(1);
      std::int64_t e = 0;
      // Capped at each digit, so that an exponent of any length cannot overflow the sum.
      for (char c : ev) e = std::min<std::int64_t>(e * 10 + (c - '0'), 1'000'000'000'000);
      e10 += neg ? -e : e;
    }
    // The sign is enough, because the number is already known to lie outside the range of a
    // double.
    return e10 > 0;
  }

  bool hex4(std::uint32_t& out) {
    // pos_ never passes the end of the text, so the subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return set_error("invalid escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return set_error("invalid escape");
    }
    return true;
  }

  // Starts on the opening quote and appends to `out`. `lone` is only ever raised here, so the
  // caller supplies it as false.
  bool string(std::string& out, bool& lone) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return set_error("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return set_error("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return set_error("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            std::size_t back = pos_;
            pos_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else
              pos_ = back;  // the next escape is read on its own
          }
          // Still a surrogate here means a high one without its partner or a low one on its own.
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (!opt_.accept_lone_surrogates) return set_error("lone surrogate");
            lone = true;
            // UTF-8 has no form for a surrogate. The flag tells this replacement from a U+FFFD
            // that was really in the text.
            cp = REPLACEMENT_CHARACTER;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return set_error("invalid escape");
      }
    }
  }
};

// The digits of an integer written without fraction or exponent.
std::optional<std::pair<bool, std::uint64_t>> integer_parts(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  std::string_view t = v.text;
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    // A point or an exponent ends the attempt, so 1.0 and 1e2 do not count as integers.
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a final 5 still fits and a 6 does not.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return std::pair{negative, n};
}

}  // namespace

std::optional<std::uint64_t> Value::as_u64() const {
  auto p = integer_parts(*this);
  // Any minus sign is refused, "-0" included.
  if (!p || p->first) return std::nullopt;
  return p->second;
}

std::optional<std::int64_t> Value::as_i64() const {
  auto p = integer_parts(*this);
  if (!p) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!p->first) {
    if (p->second > max) return std::nullopt;
    return static_cast<std::int64_t>(p->second);
  }
  // "-0" reads as a floating-point zero, not as an integer.
  if (p->second == 0 || p->second > max + 1) return std::nullopt;
  // The magnitude of the lowest value is one more than int64_t can hold, so it cannot be reached
  // by negating.
  if (p->second == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(p->second);
}

std::optional<std::uint32_t> Value::as_u32() const {
  auto v = as_u64();
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int32_t> Value::as_i32() const {
  auto v = as_i64();
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::string_view> Value::as_string() const {
  if (!is_string() || lone_surrogate) return std::nullopt;
  return text;
}

std::expected<Value, std::string> parse(std::string_view text, Options options) {
  return Parser(text, options).document();
}

std::expected<Json, std::string> to_json(const Value& value) {
  switch (value.type) {
    case Value::Type::Null: return Json(nullptr);
    case Value::Type::Bool: return Json(value.boolean);
    case Value::Type::String:
      if (value.lone_surrogate) return std::unexpected(std::string("lone surrogate"));
      return Json(value.text);
    case Value::Type::Number: {
      if (value.out_of_range) return std::unexpected(std::string("number out of range"));
      const std::string& t = value.text;
      if (t.find_first_of(".eE") == std::string::npos) {
        // Integers of 0 or more become unsigned, as the library's own parser stores them; negative
        // ones go through the signed read below.
        if (auto u = value.as_u64()) return Json(*u);
        std::int64_t i = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), i);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Json(i);
      }
      // Integers beyond 64 bits also end up here and are rounded: 18446744073709551616 becomes a
      // double.
      double d = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      if (r.ec == std::errc::result_out_of_range) d = 0;  // too small: zero
      return Json(d);
    }
    case Value::Type::Array: {
      Json out = Json::array();
      for (const auto& item : value.items) {
        auto j = to_json(item);
        // The first failure inside an array or object fails the whole conversion.
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Type::Object: {
      Json out = Json::object();
      for (const auto& m : value.members) {
        auto j = to_json(m.value);
        if (!j) return j;
        // A later member of the same name overwrites the earlier one.
        out[m.name] = std::move(*j);
      }
      return out;
    }
  }
  return Json(nullptr);
}

// There are three outcomes: an error for a repeated name, a null pointer for a missing one, and
// otherwise a pointer into `object`, good while its members stay unchanged.
std::expected<const Value*, std::string> unique_member(const Value& object, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.name != name) continue;
    if (found) return std::unexpected(fmt::format("duplicate member `{}`", name));
    found = &m.value;
  }
  return found;
}

std::optional<std::string> repeated_member(const Value& value) {
  if (value.is_object()) {
    // The names are viewed, not copied, and the set is gone before the descent into nested values.
    // A level's own names come first: {"a":{"b":1,"b":2},"c":1,"c":2} reports c.
    std::set<std::string_view> seen;
    for (const auto& m : value.members)
      if (!seen.insert(m.name).second) return m.name;
  }
  for (const auto& item : value.items)
    if (auto r = repeated_member(item)) return r;
  for (const auto& m : value.members)
    if (auto r = repeated_member(m.value)) return r;
  return std::nullopt;
}

}  // namespace zanfo::util::strict
