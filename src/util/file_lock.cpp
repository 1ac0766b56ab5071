/*
 * Opens or creates the lock file, then waits in flock until the exclusive lock is granted; the
 * file itself stays on disk after the release.
 */
#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.h"

namespace zanfo::util {

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error_text(e));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace zanfo::util
