/*
 * Classifies code points by binary search in tables of inclusive ranges.
 */
#include "lib/unicode.h"

#include <algorithm>
#include <iterator>

namespace zanfo {

namespace {

struct CodeRange {
  char32_t first, last;
};

#include "lib/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  // Needs ranges sorted by first and not overlapping: only the range before the one found can hold
  // cp. With 10-20 and 30-40, 25 steps back to 10-20 and fails.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  if (it == std::begin(table)) return false;
  --it;
  return cp <= it->last;
}

}  // namespace

bool is_printable(char32_t cp) { return !in_ranges(NON_PRINTABLE, cp); }

bool is_grapheme_extend(char32_t cp) { return in_ranges(GRAPHEME_EXTEND, cp); }

}  // namespace zanfo
