#pragma once
// The live channel's Unix-domain socket: the host's listener, the client's
// connection, both checking that the peer runs as the same user, and a line
// reader over a connection.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace zanfo::mcp::live {

// Binds and listens at the path with mode 0600. The folder is made 0700 when
// missing; a socket left at the path is removed first, any other kind of file
// is left alone and refused. The error is the system's text.
std::expected<util::Fd, std::string> listen_live_socket(const std::string& path);
// Accepts one connection; the error is the system's text. A connection from
// another user is closed and reported as such.
std::expected<util::Fd, std::string> accept_live_connection(int listener);
// Connects to the path; refuses a listener of another user.
std::expected<util::Fd, std::string> connect_live_socket(const std::string& path);
// The uid of the peer (SO_PEERCRED), or -1.
long peer_uid(int fd);

// Writes every byte (no SIGPIPE); the error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

class LineReader {
 public:
  enum class Status { Line, End, Error, Idle };
  explicit LineReader(int fd) : fd_(fd) {}
  // Waits at most `wait` (negative: no limit) for a whole line; Idle when the
  // wait ended first. Line: `line` holds it without its line end. Error: `error`
  // holds the system's text (or the UTF-8 refusal).
  Status next(std::string& line, std::chrono::milliseconds wait);
  std::string error;

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace zanfo::mcp::live
