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
// Whether the peer closed its side (or the connection failed) within the wait;
// unread input does not count.
bool peer_hung_up(int fd, std::chrono::milliseconds wait);

// The longest event line the client reads: the largest output in Base64
// (120 MiB as 160 MiB of text) and room for the rest of its event.
inline constexpr std::size_t LIVE_LINE_LIMIT = 176u * 1024 * 1024;
// The longest request line the host reads: a request carries paths and the
// arguments of one tool call, which came in one MCP line of 16 MiB at most.
inline constexpr std::size_t LIVE_REQUEST_LIMIT = 16u * 1024 * 1024;

// Lines (and raw byte runs after them) from a connection. Each byte is
// looked at once: a search goes on from where the last one stopped.
class LineReader {
 public:
  enum class Status { Line, End, Error, Idle, TooLong };
  explicit LineReader(int fd, std::size_t max_line = LIVE_LINE_LIMIT) : fd_(fd), max_(max_line) {}
  // Waits at most `wait` (negative: no limit) for a whole line; Idle when the
  // wait ended first. Line: `line` holds it without its line end. Error: `error`
  // holds the system's text (or the UTF-8 refusal). TooLong: the line went
  // past the limit; nothing more can be read.
  Status next(std::string& line, std::chrono::milliseconds wait);
  // Exactly n bytes, the buffered ones first: Line when they came, End when
  // the stream ended before, Idle when the wait ended first (what came so far
  // stays in `out`; call again to go on).
  Status read_exact(std::size_t n, std::string& out, std::chrono::milliseconds wait);
  std::string error;

 private:
  // Waits for readable input and appends what came; Idle, Error or Line (read).
  Status fill(std::chrono::steady_clock::time_point deadline, bool no_limit);
  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;    // bytes of buf_ already handed out
  std::size_t scanned_ = 0;  // bytes of buf_ after start_ known to hold no line feed
  bool eof_ = false;
  bool too_long_ = false;
};

}  // namespace zanfo::mcp::live
