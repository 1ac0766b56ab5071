/*
 * Moves newline-delimited messages in and out of the session, over descriptors or in memory.
 * FdTransport gathers chunks in a buffer that belongs to the reading thread and hands out one line
 * per call; close() reaches a blocked reader only through a pipe that read_line polls beside the
 * input. Writes bypass that buffer. MemoryTransport keeps its queue and its written lines under
 * one mutex, with one condition variable for both directions.
 */
#include "mcp/server/transport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.h"

namespace zanfo::mcp::server {

FdTransport::FdTransport(int in_fd, int out_fd, std::size_t max_line) : in_(in_fd), out_(out_fd), max_(max_line) {
  // Non-blocking, so close() cannot hang on the pipe. If no pipe can be made, both ends stay -1:
  // read_line polls the input alone and watch answers false.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  struct stat st;
  out_socket_ = ::fstat(out_, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdTransport::~FdTransport() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

// Touches no reader state, since it may run beside a blocked read_line. The byte is never taken
// out of the pipe, so later polls find it readable too.
void FdTransport::close() {
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
}

LineTransport::Read FdTransport::read_line() {
  using S = Read::Status;
  char chunk[65536];
  for (;;) {
    if (closed_) return {S::End, {}};
    // A complete line in the buffer?
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      // What stands before this line feed is only the tail of a line already dropped, so the whole
      // line is reported once, as TooLong.
      if (discarding_) {
        discarding_ = false;
        return {S::TooLong, {}};
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {S::Line, std::move(line)};
    }
    // No line feed lies before this offset; the next search starts at the new bytes instead of
    // rescanning a long partial line.
    scanned_ = buf_.size();
    if (buf_.size() > max_) {
      // Too long: keep nothing of it and skip to its end.
      discarding_ = true;
      buf_.clear();
      scanned_ = 0;
    }
    if (eof_) {
      if (discarding_) {
        discarding_ = false;
        return {S::TooLong, {}};
      }
      if (buf_.empty()) return {S::End, {}};
      // A last line without its line feed still counts.
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {S::Line, std::move(line)};
    }

    pollfd fds[2] = {{in_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int nfds = wake_[0] >= 0 ? 2 : 1;
    int r = ::poll(fds, static_cast<nfds_t>(nfds), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {S::Failed, util::os_error_text(errno)};
    }
    // Looked at before the input, so a close wins over bytes still waiting in the descriptor.
    // Complete lines already buffered are handed out first.
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      closed_ = true;
      return {S::End, {}};
    }
    // A hang-up does not end the loop here: the read below still fetches what is left and then
    // returns 0.
    if (fds[0].revents & POLLNVAL) return {S::Failed, "standard input is not open"};
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {S::Failed, util::os_error_text(errno)};
    }
    if (n == 0) {
      // Goes round once more so that a last unterminated line is handed out before End.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool FdTransport::watch(std::vector<int>& fds) {
  // A line read already, or the end, is there without a look.
  if (closed_ || eof_ || wake_[0] < 0 || buf_.find('\n', scanned_) != std::string::npos) return false;
  fds.push_back(in_);
  fds.push_back(wake_[0]);
  return true;
}

bool FdTransport::writes_at_once(std::size_t bytes) {
  // Up to PIPE_BUF bytes go whole into a pipe that reports room; an error
  // or a hang-up does not wait either.
  if (bytes > PIPE_BUF) return false;
  pollfd p{out_, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1;
}

std::expected<void, std::string> FdTransport::write_line(std::string_view line) {
  // The line and its line feed go together, without a copy of the line
  // (an answer may be megabytes).
  if (!util::write_all(out_, {line, "\n"})) return std::unexpected(util::os_error_text(errno));
  return {};
}

std::expected<void, std::string> FdTransport::write_line_or_wait(std::string_view line,
                                                                 const std::function<void()>& before_wait) {
  if (!out_socket_) return LineTransport::write_line_or_wait(line, before_wait);
  // A socket takes what it has room for at once: the rest waits, after
  // `before_wait`.
  auto sent = util::send_parts(out_, {line, "\n"}, 0, MSG_DONTWAIT);
  if (!sent) return std::unexpected(util::os_error_text(sent.error()));
  if (*sent == line.size() + 1) return {};
  before_wait();
  // For a 10-byte line, 6 bytes sent leave bytes 6 to 9 and the line feed; 10 sent leave the line
  // feed alone.
  bool ok = *sent < line.size() ? util::write_all(out_, {line.substr(*sent), "\n"}) : util::write_all(out_, "\n");
  if (!ok) return std::unexpected(util::os_error_text(errno));
  return {};
}

std::unique_ptr<LineTransport> stdio_transport() { return std::make_unique<FdTransport>(0, 1); }

// ------------------------------------------------------------------ memory

LineTransport::Read MemoryTransport::read_line() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !input_.empty() || ended_; });
  if (input_.empty()) return {Read::Status::End, {}};
  Read r = std::move(input_.front());
  input_.pop_front();
  return r;
}

std::expected<void, std::string> MemoryTransport::write_line(std::string_view line) {
  std::lock_guard l(mu_);
  if (fail_writes_) return std::unexpected(std::string("Broken pipe (os error 32)"));
  written_.emplace_back(line);
  // Readers and wait_written share the condition variable, so all waiters are woken and each
  // checks its own condition.
  cv_.notify_all();
  return {};
}

void MemoryTransport::close() { end_input(); }

void MemoryTransport::push(std::string line) {
  std::lock_guard l(mu_);
  input_.push_back({Read::Status::Line, std::move(line)});
  cv_.notify_all();
}

void MemoryTransport::push_too_long() {
  std::lock_guard l(mu_);
  input_.push_back({Read::Status::TooLong, {}});
  cv_.notify_all();
}

void MemoryTransport::end_input() {
  std::lock_guard l(mu_);
  ended_ = true;
  cv_.notify_all();
}

void MemoryTransport::fail_writes(bool fail) {
  std::lock_guard l(mu_);
  fail_writes_ = fail;
}

std::vector<std::string> MemoryTransport::written() const {
  std::lock_guard l(mu_);
  return written_;
}

bool MemoryTransport::wait_written(const std::function<bool(const std::vector<std::string>&)>& pred,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  // The predicate runs with the mutex held, so it must not call back into this transport:
  // written() would lock the same mutex again.
  return cv_.wait_for(l, timeout, [&] { return pred(written_); });
}

}  // namespace zanfo::mcp::server
