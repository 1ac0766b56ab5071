#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"

namespace zanfo::util {

// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string trim(std::string_view s);
// The Unicode White_Space property. A byte-order mark is not white space.
bool is_white_space(char32_t cp);
// Trims Unicode white space at both ends of a UTF-8 text; an ill-formed
// sequence is no white space, whatever it would spell as an overlong form.
std::string_view trim_white_space(std::string_view s);
// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view s);
std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// Keeps at most n characters (code points) of a UTF-8 text.
std::string truncate_chars(std::string_view s, std::size_t n);
// Removes every trailing occurrence of the pattern, repeatedly.
std::string trim_trailing(std::string_view s, std::string_view pattern);
// Escapes & < > " and, unless told otherwise, ' for HTML text.
std::string html_escape(std::string_view s, bool apostrophe = true);
// The value of one hexadecimal digit (either case); -1 for any other byte.
int hex_digit_value(char c);
// The number with a comma between groups of three digits: "1,048,576".
std::string group_digits(std::uint64_t n);
// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view s, std::string_view also_keep = {});
// also_keep names more bytes to leave as they are.
// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" as
// they are, a space as "+", every other byte as "%XX".
std::string form_encode(std::string_view s);

// ASCII digits with an optional leading "+", within the type's range; none
// for anything else (an empty text, a sign alone, a space, "-").
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace zanfo::util
