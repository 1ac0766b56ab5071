#pragma once
// Frames between the MCP session and its engine process: a compact JSON
// header and raw bytes, each with its length, so file bodies cross as they
// are (no Base64, no search for a line end).
//
//   u32 header length, u32 body length (little-endian), header, body

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zanfo::mcp::engine {

// Larger ones end the connection: nothing legal comes near them.
inline constexpr std::uint32_t MAX_HEADER_BYTES = 64u * 1024 * 1024;
inline constexpr std::uint32_t MAX_BODY_BYTES = 512u * 1024 * 1024;

struct Frame {
  Json header;
  std::string body;
};

// The header's type, "t".
std::string frame_type(const Frame& f);

// Writes one frame whole (writers of one descriptor serialise themselves).
// The error is the system's text.
std::expected<void, std::string> write_frame(int fd, const Json& header, std::string_view body = {});

// Reads frames from a blocking descriptor.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  enum class Status { Frame, End, Error };
  // Blocks for the next frame; End at the end of the stream between frames.
  Status next(Frame& out);
  std::string error;

 private:
  bool read_exact(char* to, std::size_t n, bool& clean_end);
  int fd_;
};

// A descriptor shared by threads that write frames to it.
class FrameSink {
 public:
  explicit FrameSink(int fd) : fd_(fd) {}
  std::expected<void, std::string> send(const Json& header, std::string_view body = {});

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace zanfo::mcp::engine
