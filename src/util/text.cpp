/*
 * Helpers that trim, split, replace, shorten and encode text without keeping any state between
 * calls. The ASCII helpers look at single bytes, while the Unicode ones walk the text with
 * next_code_point, whose U+FFFD for ill-formed input is not white space and counts as one
 * character. percent_encode and form_encode share one loop and differ in the bytes they keep and
 * in how they write a space. Results are new strings, except that trim_white_space returns a view
 * into the caller's text, which must outlive it.
 */
#include "util/text.h"


namespace zanfo::util {

namespace {
// Does not depend on the locale, and a byte from 0x80 up is never a space, so trim cannot cut into
// a UTF-8 sequence.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // Decoding advances a copy, so begin still points at the first visible character when the loop
    // breaks.
    std::size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  // end is the position after the last visible character; spaces inside the text leave it behind
  // until a later character moves it. " a b " gives begin 1 and end 4.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last byte to emit the final piece: "a,,b" gives "a", "" and "b", and an
  // empty text gives one empty piece.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving pos, so the loop below would not
  // end.
  if (from.empty()) return s;
  std::size_t hit = s.find(from);
  if (hit == std::string::npos) return s;
  // One pass into a new text: replacing in place moves the tail at every hit.
  std::string out;
  std::size_t pos = 0;
  for (; hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    (void)next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string group_digits(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one at i = 1 (six
    // left) and at i = 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string trim_trailing(std::string_view s, std::string_view pattern) {
  // Every text ends with the empty pattern, and removing it would loop forever.
  if (pattern.empty()) return std::string(s);
  while (s.ends_with(pattern)) s.remove_suffix(pattern.size());
  return std::string(s);
}

std::string html_escape(std::string_view s, bool apostrophe) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (apostrophe)
          out += "&#39;";
        else
          out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every byte `keep` refuses as "%XX" (upper-case hex); with space_as_plus a
// space is "+".
template <typename Keep>
std::string escape_bytes(std::string_view s, Keep keep, bool space_as_plus) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view s, std::string_view also_keep) {
  return escape_bytes(
      s,
      [also_keep](unsigned char c) {
        return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
               also_keep.find(static_cast<char>(c)) != std::string_view::npos;
      },
      false);
}

std::string form_encode(std::string_view s) {
  return escape_bytes(
      s, [](unsigned char c) { return ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

}  // namespace zanfo::util
