#include "mcp/live/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "mcp/live/protocol.h"
#include "util/utf8.h"

namespace zanfo::mcp::live {

namespace {

std::string sys_text(int err) { return std::strerror(err); }

std::expected<sockaddr_un, std::string> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(sys_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The folder of the socket: made owner-only when missing.
std::expected<void, std::string> ensure_folder(const std::string& path) {
  auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return {};
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_text(errno));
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
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(sys_text(errno));
  if (::listen(fd.get(), 64) != 0) return std::unexpected(sys_text(errno));
  return fd;
}

std::expected<util::Fd, std::string> accept_live_connection(int listener) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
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
  if (peer_uid(fd.get()) != static_cast<long>(::getuid()))
    return std::unexpected(std::string("the live channel's socket belongs to another user"));
  return fd;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

LineReader::Status LineReader::next(std::string& line, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      line.assign(strip_line_end(std::string_view(buf_).substr(0, nl + 1)));
      buf_.erase(0, nl + 1);
      if (!util::is_valid_utf8(line)) {
        error = "stream did not contain valid UTF-8";
        return Status::Error;
      }
      return Status::Line;
    }
    if (eof_) {
      if (buf_.empty()) return Status::End;
      line.assign(strip_line_end(buf_));
      buf_.clear();
      if (!util::is_valid_utf8(line)) {
        error = "stream did not contain valid UTF-8";
        return Status::Error;
      }
      return Status::Line;
    }
    int timeout = -1;
    if (wait.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = sys_text(errno);
      return Status::Error;
    }
    if (r == 0) return Status::Idle;
    char chunk[8192];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = sys_text(errno);
      return Status::Error;
    }
    if (n == 0)
      eof_ = true;
    else
      buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace zanfo::mcp::live
