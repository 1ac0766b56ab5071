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

// C1 controls (U+0080 to U+009F) as \xNN: a terminal takes U+009B for a
// control sequence as it takes ESC [. Ill-formed bytes become U+FFFD.
std::string escape_c1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x80 && cp <= 0x9F)
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else if (cp == REPLACEMENT_CHARACTER && valid_sequence_length(text, start) == 0)
      append_utf8(out, cp);
    else
      out.append(text.substr(start, i - start));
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
  std::string out;
  std::size_t used = 0;
  for (; used < safe.size() && out.size() < max; ++used) {
    auto c = static_cast<unsigned char>(safe[used]);
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else if (c == 0xC2 && used + 1 < safe.size() && static_cast<unsigned char>(safe[used + 1]) <= 0x9F)
      // U+0080 to U+009F, the C1 controls (the text is well-formed here).
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(safe[++used]));
    else
      out += static_cast<char>(c);
  }
  if (out.size() > max) out.resize(max);
  // Never end inside a character.
  while (!out.empty() && !is_valid_utf8(out)) out.pop_back();
  if (used < safe.size()) out += "…";
  return out;
}

void log_menu_item_error(std::string_view item, std::string_view error) {
  log_line(fmt::format("[zanfo-desktop] voce di menu {}: {}", item, log_text(error)));
}

}  // namespace zanfo::util
