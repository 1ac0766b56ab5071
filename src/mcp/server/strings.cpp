/*
 * Shortens an argument for error texts by counting code points rather than bytes.
 */
#include "mcp/server/strings.h"

#include <fmt/format.h>

namespace zanfo::mcp::server {

std::string quoted_argument(std::string_view text) {
  std::size_t chars = 0, i = 0, cut = text.size();
  while (i < text.size()) {
    // Byte offset where code point 201 begins; the 200 before it stay whole.
    if (chars == QUOTED_ARGUMENT_CHARS) cut = i;
    (void)util::next_code_point(text, i);
    ++chars;
  }
  if (chars <= QUOTED_ARGUMENT_CHARS) return std::string(text);
  return fmt::format("{}… ({} characters)", text.substr(0, cut), util::group_digits(chars));
}

}  // namespace zanfo::mcp::server
