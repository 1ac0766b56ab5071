#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zanfo {

// Trims Unicode white space (the White_Space property) at both ends of a
// UTF-8 text. A byte-order mark is not white space.
std::string trim_unicode(std::string_view s);

// Code points a text dump shows escaped: controls, format characters,
// separators other than the space, private use and unassigned ones.
bool is_printable(char32_t cp);
// Combining marks and the other characters that extend a grapheme.
bool is_grapheme_extend(char32_t cp);

// Decodes the UTF-8 sequence at s[i] and advances i; U+FFFD for a bad one.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace zanfo
