/*
 * Decodes and encodes UTF-8. The readers all rest on decode, which examines one position and
 * reports how many bytes to step over and whether they were well formed; they differ in whether
 * they replace, count or stop at an ill-formed part. Its length is at least one even on failure,
 * which is what makes their loops end.
 */
#include "util/utf8.h"

namespace zanfo::util {

namespace {

// The well-formed sequence at s[i]: its length and code point; when
// ill-formed, the length of the maximal subpart and no code point.
struct Decoded {
  std::size_t length;
  bool ok;
  char32_t cp;
};

// The caller ensures i < s.size(), since the first byte is read without a check.
Decoded decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {1, true, c};
  std::size_t len;
  char32_t cp;
  // The range the second byte must lie in: it rules out overlong forms,
  // surrogates and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or a byte that can start no sequence is stepped over alone.
    return {1, false, 0};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, false, 0};
    unsigned char t = b(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // The byte that does not fit is left out of the length, so it is decoded next as a possible
    // start of its own.
    if (t < min || t > max) return {k, false, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  return {len, true, cp};
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
  Decoded d = decode(s, i);
  i += d.length;
  return d.ok ? d.cp : REPLACEMENT_CHARACTER;
}

std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  Decoded d = decode(s, i);
  return d.ok ? d.length : 0;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) (void)next_code_point(s, i);
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence_length(s, i);
    // Zero has to return here, as adding it would leave i in place.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    if (d.ok)
      out.append(s.substr(i, d.length));
    else
      out += "\xEF\xBF\xBD";
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zanfo::util
