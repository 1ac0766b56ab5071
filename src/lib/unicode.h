#pragma once
#include <cstdint>

namespace zanfo {

// Code points a text dump shows escaped: controls, format characters,
// separators other than the space, private use and unassigned ones.
bool is_printable(char32_t cp);
// Combining marks and the other characters that extend a grapheme.
bool is_grapheme_extend(char32_t cp);

}  // namespace zanfo
