#pragma once
// Frames between the MCP session and its engine process: a compact JSON
// header and raw bytes, each with its length, so file bodies cross as they
// are (no Base64, no search for a line end).
//
//   u32 header length, u32 body length (little-endian), header, body
//
// A frame may carry descriptors (its header's "fds" says how many): they
// travel with its first bytes and the reader hands them to that frame.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/json.h"

namespace zanfo::mcp::engine {

// Larger ones end the connection: nothing legal comes near them.
inline constexpr std::uint32_t MAX_HEADER_BYTES = 64u * 1024 * 1024;
inline constexpr std::uint32_t MAX_BODY_BYTES = 512u * 1024 * 1024;
// Descriptors of one frame, at most.
inline constexpr std::size_t MAX_FRAME_FDS = 64;

struct Frame {
  Json header;
  std::string body;
  std::vector<util::Fd> fds;  // in the order they were sent
  // A body written to the stream's spool as it came (`body` stays empty):
  // the descriptor, the body's size and the first write's error (or 0).
  std::shared_ptr<util::Fd> spool;
  std::size_t spooled = 0;
  int spool_error = 0;
};

// The header's type, "t".
std::string frame_type(const Frame& f);

// Writes one frame whole (writers of one descriptor serialise themselves),
// with copies of `fds` (at most MAX_FRAME_FDS; the header is given their
// count as "fds"). The error is the system's text.
std::expected<void, std::string> write_frame(int fd, const Json& header, std::string_view body = {},
                                             const std::vector<int>& fds = {});

// What goes before a frame's body: both lengths and the header. Fails when
// the header or the body is over its limit.
std::expected<std::string, std::string> frame_head(const Json& header, std::size_t body_size);
// The same for a header already written as the text of a JSON object.
std::expected<std::string, std::string> frame_head(std::string_view header_json, std::size_t body_size);

// Writes the bytes of a frame (head, then body) from `offset` on. Without
// `wait` it stops where the descriptor would block. Gives the offset reached.
std::expected<std::size_t, std::string> send_frame_bytes(int fd, std::string_view head, std::string_view body,
                                                         std::size_t offset, bool wait);

// Reads frames from a descriptor as their bytes come, never waiting for
// more: for a loop that watches the descriptor and calls next() until Again.
class FrameStream {
 public:
  explicit FrameStream(int fd) : fd_(fd) {}
  enum class Status { Frame, Again, End, Error };
  Status next(Frame& out);
  std::string error;
  // Bytes read so far (from any thread).
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  // Asked for each frame with a body once its header is read: a file the
  // body is written to as it comes instead of being kept, or none.
  std::function<std::shared_ptr<util::Fd>(const Json& header, std::size_t body_size)> spool;
  // Whether bytes read are still to be taken (by the reading thread).
  bool holds_bytes() const { return in_body_ || pos_ < buf_.size(); }
  // A read that got less than it asked for found the socket empty: until
  // the loop tells it found the descriptor readable again (readable()), the
  // next read waits for that look (Again) instead of asking at once.
  bool again_after_short_read = false;
  void readable() { short_read_ = false; }

 private:
  // Reads what is there into the buffer: false at the end, on an error or
  // when nothing is there (`again`).
  bool fill(bool& again);
  ssize_t receive(char* into, std::size_t size);
  int fd_;
  std::atomic<std::uint64_t> received_{0};
  std::deque<util::Fd> fds_;  // received, not yet taken by a frame
  std::string buf_;  // read, not yet taken from pos_ on
  std::size_t pos_ = 0;
  bool short_read_ = false;
  bool in_body_ = false;
  std::uint32_t head_len_ = 0;
  Frame frame_;  // the frame being read: its header, its body so far
  std::size_t body_got_ = 0;
  std::size_t body_len_ = 0;
  // Writes bytes of the body to the frame's spool.
  void to_spool(const char* p, std::size_t n);
  std::string spool_buf_;  // a spooled body's bytes on their way
};

// A descriptor shared by threads that write frames to it.
class FrameSink {
 public:
  explicit FrameSink(int fd) : fd_(fd) {}
  std::expected<void, std::string> send(const Json& header, std::string_view body = {},
                                        const std::vector<int>& fds = {});

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace zanfo::mcp::engine
