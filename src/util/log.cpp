#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "util/text.h"

namespace zanfo::util {

void log_line(std::string_view line) {
  static std::mutex mu;
  std::string buf(line);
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
