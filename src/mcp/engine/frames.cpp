#include "mcp/engine/frames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/files.h"

namespace zanfo::mcp::engine {

namespace {

void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

constexpr std::size_t LENGTHS_BYTES = 8;
// Reads of the stream take this much at most into its buffer; larger
// bodies are read straight into place.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The most one call of FrameStream::next reads of a body.
constexpr std::size_t READ_BUDGET = 8u * 1024 * 1024;

// The lengths before a frame: false (and the error) past a limit.
bool read_lengths(const char* p, std::uint32_t& head_len, std::uint32_t& body_len, std::string& error) {
  head_len = get_u32(p);
  body_len = get_u32(p + 4);
  if (head_len <= MAX_HEADER_BYTES && body_len <= MAX_BODY_BYTES) return true;
  error = "a frame larger than the limit";
  return false;
}

bool read_header(std::string_view text, Json& out, std::string& error) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) {
    error = "a frame header that is not a JSON object";
    return false;
  }
  out = std::move(*parsed);
  return true;
}

}  // namespace

std::string frame_type(const Frame& f) {
  if (f.header.is_object())
    if (auto t = f.header.find("t"); t != f.header.end() && t->is_string()) return t->get<std::string>();
  return {};
}

std::expected<std::string, std::string> frame_head(const Json& header, std::size_t body_size) {
  std::string json = util::dump_json(header);
  if (json.size() > MAX_HEADER_BYTES || body_size > MAX_BODY_BYTES)
    return std::unexpected(util::os_error_text(EMSGSIZE));
  std::string head(LENGTHS_BYTES, '\0');
  put_u32(head.data(), static_cast<std::uint32_t>(json.size()));
  put_u32(head.data() + 4, static_cast<std::uint32_t>(body_size));
  head += json;
  return head;
}

std::expected<std::size_t, std::string> send_frame_bytes(int fd, std::string_view head, std::string_view body,
                                                         std::size_t offset, bool wait) {
  auto sent = util::send_parts(fd, {head, body}, offset, wait ? 0 : MSG_DONTWAIT);
  if (!sent) return std::unexpected(util::os_error_text(sent.error()));
  return *sent;
}

std::expected<void, std::string> write_frame(int fd, const Json& header, std::string_view body) {
  auto head = frame_head(header, body.size());
  if (!head) return std::unexpected(head.error());
  auto sent = send_frame_bytes(fd, *head, body, 0, true);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

FrameReader::Status FrameReader::next(Frame& out) {
  for (;;) {
    switch (stream_.next(out)) {
      case FrameStream::Status::Frame: return Status::Frame;
      case FrameStream::Status::End: return Status::End;
      case FrameStream::Status::Error: error = stream_.error; return Status::Error;
      // A long body's turn ended: its reads go on.
      case FrameStream::Status::Again: break;
    }
  }
}

bool FrameStream::fill(bool& again) {
  again = false;
  // What was taken goes, before the buffer grows.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= READ_CHUNK)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t had = buf_.size();
  buf_.resize(had + READ_CHUNK);
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.data() + had, READ_CHUNK, flags_);
    if (n < 0 && errno == EINTR) continue;
    buf_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      again = true;
      return false;
    }
    if (n < 0) error = util::os_error_text(errno);
    return false;
  }
}

FrameStream::Status FrameStream::next(Frame& out) {
  for (;;) {
    if (!in_body_) {
      std::size_t have = buf_.size() - pos_;
      std::uint32_t body_len = 0;
      if (have >= LENGTHS_BYTES) {
        if (!read_lengths(buf_.data() + pos_, head_len_, body_len, error)) return Status::Error;
        if (have >= LENGTHS_BYTES + head_len_) {
          if (!read_header(std::string_view(buf_).substr(pos_ + LENGTHS_BYTES, head_len_), frame_.header, error))
            return Status::Error;
          pos_ += LENGTHS_BYTES + head_len_;
          frame_.body.resize(body_len);
          body_got_ = 0;
          in_body_ = true;
          continue;
        }
      }
    } else {
      // The body's bytes already read, then the rest straight into it.
      std::size_t want = frame_.body.size() - body_got_;
      std::size_t take = std::min(want, buf_.size() - pos_);
      if (take > 0) {
        std::memcpy(frame_.body.data() + body_got_, buf_.data() + pos_, take);
        pos_ += take;
        body_got_ += take;
        want -= take;
      }
      std::size_t budget = READ_BUDGET;
      while (want >= READ_CHUNK) {
        // The loop gets its turn back now and then; the descriptor is still
        // readable, so the next call comes at once.
        if (budget == 0) return Status::Again;
        ssize_t n = ::recv(fd_, frame_.body.data() + body_got_, std::min(want, budget), flags_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        body_got_ += static_cast<std::size_t>(n);
        want -= static_cast<std::size_t>(n);
        budget -= static_cast<std::size_t>(n);
      }
      if (want == 0) {
        in_body_ = false;
        out = std::move(frame_);
        frame_ = Frame{};
        return Status::Frame;
      }
    }
    bool again = false;
    if (fill(again)) continue;
    if (again) return Status::Again;
    if (!error.empty()) return Status::Error;
    if (!in_body_ && pos_ == buf_.size()) return Status::End;
    error = "the stream ended inside a frame";
    return Status::Error;
  }
}

std::expected<void, std::string> FrameSink::send(const Json& header, std::string_view body) {
  std::lock_guard l(mu_);
  return write_frame(fd_, header, body);
}

}  // namespace zanfo::mcp::engine
