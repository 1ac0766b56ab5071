#include "mcp/server/strings.h"

#include <cstdint>

namespace zanfo::mcp::server {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at i (n bytes); 0 bytes for a bad sequence.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  n = 0;
  if (c < 0x80) {
    n = 1;
    return c;
  }
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  n = len;
  return cp;
}

// The start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n;
    char32_t c = decode_at(text, start, n);
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t i = previous_start(text, end);
    std::size_t n;
    char32_t c = decode_at(text, i, n);
    if (n == 0 || i + n != end || !is_white_space(c)) break;
    end = i;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace zanfo::mcp::server
