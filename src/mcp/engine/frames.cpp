#include "mcp/engine/frames.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

std::string frame_type(const Frame& f) {
  if (f.header.is_object())
    if (auto t = f.header.find("t"); t != f.header.end() && t->is_string()) return t->get<std::string>();
  return {};
}

std::expected<void, std::string> write_frame(int fd, const Json& header, std::string_view body) {
  std::string head = util::dump_json(header);
  if (head.size() > MAX_HEADER_BYTES || body.size() > MAX_BODY_BYTES)
    return std::unexpected(util::os_error_text(EMSGSIZE));
  char lengths[8];
  put_u32(lengths, static_cast<std::uint32_t>(head.size()));
  put_u32(lengths + 4, static_cast<std::uint32_t>(body.size()));
  iovec parts[3] = {{lengths, sizeof lengths},
                    {head.data(), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  iovec* v = parts;
  int count = 3;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error_text(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return {};
}

bool FrameReader::read_exact(char* to, std::size_t n, bool& clean_end) {
  std::size_t got = 0;
  clean_end = false;
  while (got < n) {
    ssize_t r = ::read(fd_, to + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = util::os_error_text(errno);
      return false;
    }
    if (r == 0) {
      clean_end = got == 0;
      if (!clean_end) error = "the stream ended inside a frame";
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

FrameReader::Status FrameReader::next(Frame& out) {
  char lengths[8];
  bool clean = false;
  if (!read_exact(lengths, sizeof lengths, clean)) return clean ? Status::End : Status::Error;
  std::uint32_t head_len = get_u32(lengths), body_len = get_u32(lengths + 4);
  if (head_len > MAX_HEADER_BYTES || body_len > MAX_BODY_BYTES) {
    error = "a frame larger than the limit";
    return Status::Error;
  }
  std::string head(head_len, '\0');
  if (!read_exact(head.data(), head_len, clean)) return Status::Error;
  out.body.resize(body_len);
  if (body_len > 0 && !read_exact(out.body.data(), body_len, clean)) return Status::Error;
  auto parsed = util::parse_json(head);
  if (!parsed || !parsed->is_object()) {
    error = "a frame header that is not a JSON object";
    return Status::Error;
  }
  out.header = std::move(*parsed);
  return Status::Frame;
}

std::expected<void, std::string> FrameSink::send(const Json& header, std::string_view body) {
  std::lock_guard l(mu_);
  return write_frame(fd_, header, body);
}

}  // namespace zanfo::mcp::engine
