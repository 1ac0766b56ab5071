/*
 * Gives the live channel its Unix-domain stream sockets and reads lines and raw byte runs from
 * them. The host side prepares the path, binds and listens, then takes connections; the client
 * side connects. Both compare the peer's uid with their own before handing out a descriptor.
 * LineReader keeps one buffer for both of its reads, so raw bytes that arrived together with a
 * line are still there when read_exact follows next.
 */
#include "mcp/live/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "mcp/live/protocol.h"
#include "util/utf8.h"

namespace zanfo::mcp::live {

namespace {

std::string sys_text(int err) { return std::strerror(err); }

// The length test keeps room for the terminating null byte, which the copy includes: on Linux
// sun_path has 108 bytes, so a path of 107 fits and one of 108 is refused instead of being cut
// short.
std::expected<sockaddr_un, std::string> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(sys_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The folder of the socket: made owner-only when missing, and used only when
// it is a folder of ours that nobody else can write in (else another user
// could swap the socket for a link).
std::expected<void, std::string> ensure_folder(const std::string& path) {
  auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return {};
  // EEXIST is no failure here, as an existing folder is judged by the checks below. mkdir makes
  // just the last level, so a missing parent ends in ENOENT.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_text(errno));
  struct stat st {};
  // lstat does not follow a link, so a link in the folder's place fails the directory test
  // wherever it points.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(sys_text(errno));
  // 022 is write access for group and others: mode 0755 passes, 0775 leaves 020 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::unexpected(folder.string() + ": " + sys_text(EPERM) + " (not a private folder)");
  return {};
}

}  // namespace

long peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

std::expected<util::Fd, std::string> listen_live_socket(const std::string& path) {
  if (auto ok = ensure_folder(path); !ok) return std::unexpected(ok.error());
  // Built before the unlink below, so a path too long to bind fails with nothing removed.
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  // Only a socket (one left by an earlier run) is removed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(path + ": " + sys_text(EEXIST) + " (not a socket)");
    ::unlink(path.c_str());
  }
  util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(sys_text(errno));
  // On Linux the socket's own mode bits become the file's at bind (less the
  // umask): the file never exists with wider access.
  ::fchmod(fd.get(), 0600);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return std::unexpected(sys_text(errno));
  // The umask can take bits away at bind, so this sets the exact mode. It comes before listen,
  // until which connects are refused.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(sys_text(errno));
  if (::listen(fd.get(), 64) != 0) return std::unexpected(sys_text(errno));
  return fd;
}

std::expected<util::Fd, std::string> accept_live_connection(int listener) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // ECONNABORTED concerns one client that gave up while queued; the listener still works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(sys_text(errno));
    }
    util::Fd fd(c);
    if (peer_uid(fd.get()) != static_cast<long>(::getuid())) continue;  // another user: closed unanswered
    return fd;
  }
}

std::expected<util::Fd, std::string> connect_live_socket(const std::string& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(sys_text(errno));
  int r;
  do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(sys_text(errno));
  // Checked before the caller gets the descriptor, so no request goes to another user's process. A
  // failed lookup gives -1, which matches no uid and is refused too.
  if (peer_uid(fd.get()) != static_cast<long>(::getuid()))
    return std::unexpected(std::string("the live channel's socket belongs to another user"));
  return fd;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take part of the bytes: if 60 of 100 go out, the loop goes on with the other 40.
    // MSG_NOSIGNAL turns a closed peer into EPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool peer_hung_up(int fd, std::chrono::milliseconds wait) {
  // POLLIN is left out so that waiting input does not end the wait; poll reports POLLHUP and
  // POLLERR unasked. A failed poll gives -1 and counts as hung up.
  pollfd p{fd, POLLRDHUP, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(wait.count()));
  while (r < 0 && errno == EINTR);
  return r != 0;
}

namespace {

// Waits until the descriptor is readable: 1, 0 at the deadline, -1 on a failure.
int wait_readable(int fd, std::chrono::steady_clock::time_point deadline, bool no_limit) {
  for (;;) {
    int timeout = -1;
    if (!no_limit) {
      // Rounded up: a wait never ends before its deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cap of 1 << 30 ms, about 12 days, fits an int; when it ends a longer wait early, the
      // deadline test below polls again. A passed deadline gives 0, so input that is already there
      // is still noticed.
      timeout = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && timeout > 0 && std::chrono::steady_clock::now() < deadline) continue;
    return r < 0 ? -1 : r;
  }
}

}  // namespace

LineReader::Status LineReader::fill(std::chrono::steady_clock::time_point deadline, bool no_limit) {
  for (;;) {
    int r = wait_readable(fd_, deadline, no_limit);
    if (r < 0) {
      error = sys_text(errno);
      return Status::Error;
    }
    if (r == 0) return Status::Idle;
    // Handed-out bytes are dropped once they are most of the buffer.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      // At least half the buffer is dropped, so the erase moves no more than it frees: with 60 of
      // 100 bytes handed out, 40 move. scanned_ counts from start_ and stays right.
      buf_.erase(0, start_);
      start_ = 0;
    }
    std::size_t have = buf_.size();
    buf_.resize(have + 65536);
    ssize_t n = ::recv(fd_, buf_.data() + have, 65536, 0);
    // Cut back to what came, or the filler bytes of the resize would be read as input.
    buf_.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = sys_text(errno);
      return Status::Error;
    }
    // The end of the stream is also returned as Line: next looks at the buffer again and then acts
    // on eof_.
    if (n == 0) eof_ = true;
    return Status::Line;
  }
}

LineReader::Status LineReader::next(std::string& line, std::chrono::milliseconds wait) {
  if (too_long_) return Status::TooLong;
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto take = [&](std::size_t len, std::size_t skip) {
    // With "ab\ncd" buffered and start_ at 0, take(2, 1) hands out "ab" and moves start_ to 3.
    // start_ moves before the UTF-8 test, so a refused line is used up and a later call goes on
    // after it.
    line.assign(strip_line_end(std::string_view(buf_).substr(start_, len + skip)));
    start_ += len + skip;
    scanned_ = 0;
    if (!util::is_valid_utf8(line)) {
      error = "stream did not contain valid UTF-8";
      return Status::Error;
    }
    return Status::Line;
  };
  for (;;) {
    std::size_t avail = buf_.size() - start_;
    if (scanned_ < avail) {
      const char* from = buf_.data() + start_ + scanned_;
      if (auto* nl = static_cast<const char*>(std::memchr(from, '\n', avail - scanned_)))
        return take(static_cast<std::size_t>(nl - (buf_.data() + start_)), 1);
      scanned_ = avail;
    }
    if (avail > max_) {
      too_long_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      return Status::TooLong;
    }
    if (eof_) {
      if (avail == 0) return Status::End;
      // A last line without a line feed still counts; there is no feed to skip, hence 0.
      return take(avail, 0);
    }
    auto s = fill(deadline, wait.count() < 0);
    // On Idle the partial line and scanned_ stay as they are, so the next call resumes the same
    // line.
    if (s != Status::Line) return s;
  }
}

LineReader::Status LineReader::read_exact(std::size_t n, std::string& out, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (out.capacity() < n) out.reserve(n);
  for (;;) {
    std::size_t avail = buf_.size() - start_;
    // What `out` already holds counts towards n, so it must be empty on the first call and must
    // not exceed n: the subtraction is unsigned and would wrap.
    std::size_t want = n - out.size();
    std::size_t from_buf = std::min(avail, want);
    out.append(buf_, start_, from_buf);
    start_ += from_buf;
    // start_ has moved, so the old count no longer fits and next must search afresh.
    scanned_ = 0;
    if (out.size() == n) return Status::Line;
    if (eof_) return Status::End;
    // Large runs go straight into `out`, not through the buffer.
    int r = wait_readable(fd_, deadline, wait.count() < 0);
    if (r < 0) {
      error = sys_text(errno);
      return Status::Error;
    }
    if (r == 0) return Status::Idle;
    std::size_t have = out.size();
    out.resize(n);
    ssize_t got = ::recv(fd_, out.data() + have, n - have, 0);
    out.resize(have + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = sys_text(errno);
      return Status::Error;
    }
    // The next pass finds the buffer empty and returns End, with the partial bytes left in `out`.
    if (got == 0) eof_ = true;
  }
}

}  // namespace zanfo::mcp::live
