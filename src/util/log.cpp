#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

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

void log_menu_item_error(std::string_view item, std::string_view error) {
  log_line(fmt::format("[zanfo-desktop] voce di menu {}: {}", item, error));
}

}  // namespace zanfo::util
