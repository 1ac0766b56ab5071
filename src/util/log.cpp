#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::util {

namespace {

// Characters that change how a line shows without being seen: the line and
// paragraph separators (a line break to many readers) and the bidirectional
// embeddings, overrides and isolates (they reorder what follows).
bool is_layout_control(char32_t cp) {
  return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// C1 controls (U+0080 to U+009F) as \xNN: a terminal takes U+009B for a
// control sequence as it takes ESC [. The layout controls as \uNNNN.
// Ill-formed bytes become U+FFFD.
std::string escape_c1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x80 && cp <= 0x9F)
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else if (is_layout_control(cp))
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    else if (cp == REPLACEMENT_CHARACTER && valid_sequence_length(text, start) == 0)
      append_utf8(out, cp);
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

// `safe` (well-formed) escaped, up to `max` bytes: never a character or an
// escape cut. `used` tells how much of it went in.
std::string escaped(std::string_view safe, std::size_t max, std::size_t& used) {
  std::string out;
  used = 0;
  while (used < safe.size()) {
    std::size_t next = used;
    char32_t cp = next_code_point(safe, next);
    std::string piece;
    if (cp == '\n')
      piece = "\\n";
    else if (cp == '\r')
      piece = "\\r";
    else if (cp == '\t')
      piece = "\\t";
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      // C0, DEL and the C1 controls (U+009B is CSI).
      piece = fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else if (is_layout_control(cp))
      piece = fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    if (out.size() + (piece.empty() ? next - used : piece.size()) > max) break;
    if (piece.empty())
      out.append(safe.substr(used, next - used));
    else
      out += piece;
    used = next;
  }
  return out;
}

}  // namespace

void log_line(std::string_view line) {
  static std::mutex mu;
  std::string buf = escape_c1(line);
  buf += '\n';
  std::lock_guard lock(mu);
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool https_log_enabled() { return std::getenv("ZANFO_HTTPS_LOG") != nullptr; }

std::string log_text(std::string_view text, std::size_t max) {
  std::string safe = to_utf8_lossy(text);
  std::size_t used = 0;
  std::string out = escaped(safe, max, used);
  if (used < safe.size()) out += "…";
  return out;
}

std::string log_message(std::string_view text) {
  std::string safe = to_utf8_lossy(text);
  std::size_t used = 0;
  std::string out = escaped(safe, LOG_MESSAGE_MAX, used);
  if (used < safe.size()) out += fmt::format("… ({} bytes)", text.size());
  return out;
}

void log_menu_item_error(std::string_view item, std::string_view error) {
  log_line(fmt::format("[zanfo-desktop] voce di menu {}: {}", item, log_text(error)));
}

}  // namespace zanfo::util
