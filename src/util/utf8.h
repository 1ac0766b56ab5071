#pragma once
// UTF-8 decoding, the one decoder of the program. Ill-formed input is read
// as the usual rule asks: one U+FFFD per maximal ill-formed subpart (a lead
// byte with the continuation bytes that could still follow it), so
// "\xE2\x82x" reads as U+FFFD then "x". Overlong forms, surrogates and code
// points past U+10FFFF are ill-formed.
#include <cstddef>
#include <string>
#include <string_view>

namespace zanfo::util {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the code point at s[i] and advances i past it; for an ill-formed
// subpart gives U+FFFD and advances past the subpart (at least one byte).
char32_t next_code_point(std::string_view s, std::size_t& i);

// The length of the well-formed sequence at s[i], or 0.
std::size_t valid_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);
// The number of code points, an ill-formed subpart counting as one.
std::size_t code_point_count(std::string_view s);
// Replaces each maximal ill-formed subpart with U+FFFD.
std::string to_utf8_lossy(std::string_view s);
// Appends the UTF-8 form of a code point (no check: the caller gives a scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zanfo::util
