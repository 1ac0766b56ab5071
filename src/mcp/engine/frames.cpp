/*
 * Puts messages on a socket and takes them off again: eight bytes of lengths, a JSON header, then
 * a raw body, with open descriptors carried as SCM_RIGHTS data beside the bytes. Writing builds
 * the head first, sends any descriptors with the first bytes, then sends what is left. Reading is
 * a resumable state machine: next() alternates between a header stage and a body stage, and its
 * buffer, descriptor queue and half-built frame survive between calls. Descriptors are queued as
 * they arrive and handed out in order to the frames that announce them.
 */
#include "mcp/engine/frames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/files.h"

namespace zanfo::mcp::engine {

namespace {

// Lowest byte first whatever the host's byte order: 300 is written as 2c 01 00 00.
void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and set
  // the bits above it.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

constexpr std::size_t LENGTHS_BYTES = 8;
// Reads of the stream take this much at most into its buffer; larger
// bodies are read straight into place.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The most one call of FrameStream::next reads of a body.
constexpr std::size_t READ_BUDGET = 8u * 1024 * 1024;
// A spooled body is read through a buffer of this size.
constexpr std::size_t SPOOL_CHUNK = 1024 * 1024;

// The lengths before a frame: false (and the error) past a limit.
bool read_lengths(const char* p, std::uint32_t& head_len, std::uint32_t& body_len, std::string& error) {
  head_len = get_u32(p);
  body_len = get_u32(p + 4);
  // Checked before next() waits for a header or makes room for a body of the claimed size.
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

// The descriptors a header announces.
std::size_t announced_fds(const Json& header) {
  // A missing, negative or non-integer count reads as zero. The value is not capped here; next()
  // compares it with the queue.
  auto n = header.find("fds");
  return n != header.end() && n->is_number_unsigned() ? n->get<std::size_t>() : 0;
}

// The first bytes of a frame with its descriptors: gives how many bytes went.
std::expected<std::size_t, std::string> send_with_fds(int fd, std::string_view head, std::string_view body,
                                                      const std::vector<int>& fds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FRAME_FDS)];
  // The caller must pass between 1 and MAX_FRAME_FDS descriptors, or this would outgrow the
  // control array.
  std::size_t space = CMSG_SPACE(sizeof(int) * fds.size());
  std::memset(control, 0, space);
  iovec v[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = body.empty() ? 1 : 2;
  m.msg_control = control;
  m.msg_controllen = space;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts.
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that could end the
    // process.
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::os_error_text(errno));
    if (n == 0) return std::unexpected(util::os_error_text(EPIPE));
    // This may be less than head and body together. The descriptors have gone by then, so the rest
    // must be sent without them.
    return static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string frame_type(const Frame& f) {
  if (f.header.is_object())
    if (auto t = f.header.find("t"); t != f.header.end() && t->is_string()) return t->get<std::string>();
  return {};
}

std::expected<std::string, std::string> frame_head(const Json& header, std::size_t body_size) {
  return frame_head(std::string_view(util::dump_json(header)), body_size);
}

std::expected<std::string, std::string> frame_head(std::string_view json, std::size_t body_size) {
  // The same limits as in read_lengths, tested before the sizes are narrowed to 32 bits.
  if (json.size() > MAX_HEADER_BYTES || body_size > MAX_BODY_BYTES)
    return std::unexpected(util::os_error_text(EMSGSIZE));
  std::string head;
  head.reserve(LENGTHS_BYTES + json.size());
  // Holds the place of the two lengths, header first and body second, so that the JSON lands right
  // behind them.
  head.resize(LENGTHS_BYTES);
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

std::expected<void, std::string> write_frame(int fd, const Json& header, std::string_view body,
                                             const std::vector<int>& fds) {
  if (fds.size() > MAX_FRAME_FDS) return std::unexpected(util::os_error_text(EMSGSIZE));
  std::expected<std::string, std::string> head;
  if (fds.empty()) {
    head = frame_head(header, body.size());
  } else {
    // The count goes into a copy of the header, under the key that announced_fds looks up on the
    // other side.
    Json with = header;
    with["fds"] = fds.size();
    head = frame_head(with, body.size());
  }
  if (!head) return std::unexpected(head.error());
  std::size_t offset = 0;
  if (!fds.empty()) {
    auto first = send_with_fds(fd, *head, body, fds);
    if (!first) return std::unexpected(first.error());
    // The offset runs across head and body as one sequence. With a head of 108 bytes, a body of
    // 1000 and 500 bytes gone, the remaining 608 all belong to the body.
    offset = *first;
  }
  auto sent = send_frame_bytes(fd, *head, body, offset, true);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// A read that also takes the descriptors sent with the bytes, close-on-exec.
ssize_t FrameStream::receive(char* into, std::size_t size) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FRAME_FDS)];
  iovec v{into, size};
  msghdr m{};
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  // MSG_DONTWAIT makes an idle socket give EAGAIN even if the descriptor itself is in blocking
  // mode.
  ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the control header, so that is taken off first: 12 bytes of data are three
    // 4-byte descriptors.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds_.emplace_back(got);
    }
  }
  // Descriptors that did not fit were closed on the way: the frame that
  // announces them will find them missing.
  if (m.msg_flags & MSG_CTRUNC) fds_.emplace_back(-1);
  return n;
}

void FrameStream::to_spool(const char* p, std::size_t n) {
  // After a failed write the rest of the body is still consumed but dropped, so the stream stays
  // in step and the frame carries the error.
  if (frame_.spool_error) return;
  // EIO stands in when errno is zero, since a zero spool_error would read as success.
  if (!util::write_all(frame_.spool->get(), std::string_view(p, n))) frame_.spool_error = errno ? errno : EIO;
}

// True means bytes were added. False with again set means nothing to read for now; false without
// it means a failure if error is filled, else the end of the stream.
bool FrameStream::fill(bool& again) {
  again = false;
  // A short read suggests the socket is drained, so with this option one call reports again
  // without a system call. The exchange clears the flag, so the call after it does read.
  if (std::exchange(short_read_, false) && again_after_short_read) {
    again = true;
    return false;
  }
  // What was taken goes, before the buffer grows.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= READ_CHUNK)) {
    // Waiting until the buffer is used up or 64 KiB are taken avoids moving the remaining bytes
    // after each small frame.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t had = buf_.size();
  ssize_t n = 0;
  int err = 0;
  // Received into the room after what is there, which is never cleared first.
  buf_.resize_and_overwrite(had + READ_CHUNK, [&](char* data, std::size_t) {
    do n = receive(data + had, READ_CHUNK);
    while (n < 0 && errno == EINTR);
    // Saved at once, before other library code can change errno.
    err = errno;
    // The new length covers received bytes only: 100 held and 40 read give 140, while a failure
    // leaves 100.
    return had + (n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  if (n > 0) {
    short_read_ = static_cast<std::size_t>(n) < READ_CHUNK;
    return true;
  }
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
    again = true;
    return false;
  }
  if (n < 0) error = util::os_error_text(err);
  return false;
}

FrameStream::Status FrameStream::next(Frame& out) {
  for (;;) {
    if (!in_body_) {
      std::size_t have = buf_.size() - pos_;
      std::uint32_t body_len = 0;
      if (have >= LENGTHS_BYTES) {
        if (!read_lengths(buf_.data() + pos_, head_len_, body_len, error)) return Status::Error;
        // Until the whole header is here pos_ stays put, so the lengths are simply read again on
        // the next pass.
        if (have >= LENGTHS_BYTES + head_len_) {
          if (!read_header(std::string_view(buf_).substr(pos_ + LENGTHS_BYTES, head_len_), frame_.header, error))
            return Status::Error;
          // Its descriptors came with its first bytes, before or with the header.
          std::size_t wanted = announced_fds(frame_.header);
          if (wanted > fds_.size()) {
            error = "a frame without its descriptors";
            return Status::Error;
          }
          for (std::size_t i = 0; i < wanted; ++i) {
            // An empty entry is the mark receive() leaves when descriptors were cut off.
            if (!fds_.front()) {
              error = "a frame without its descriptors";
              return Status::Error;
            }
            frame_.fds.push_back(std::move(fds_.front()));
            fds_.pop_front();
          }
          pos_ += LENGTHS_BYTES + head_len_;
          if (spool && body_len > 0) frame_.spool = spool(frame_.header, body_len);
          // A spool without a descriptor is dropped, and the body goes to memory instead.
          if (frame_.spool && !*frame_.spool) frame_.spool.reset();
          // Filled below from the stream: no need to clear it first. The
          // length is body_len itself: the library may offer more room.
          if (!frame_.spool)
            frame_.body.resize_and_overwrite(body_len, [body_len](char*, std::size_t) { return body_len; });
          body_len_ = body_len;
          body_got_ = 0;
          in_body_ = true;
          // An empty body also passes through the body stage, where it completes without another
          // read.
          continue;
        }
      }
    } else {
      // The body's bytes already read, then the rest straight into it.
      std::size_t want = body_len_ - body_got_;
      // The buffer may run into the next frame: with 10 bytes wanted and 25 held, 10 are taken and
      // 15 stay.
      std::size_t take = std::min(want, buf_.size() - pos_);
      if (take > 0) {
        if (frame_.spool)
          to_spool(buf_.data() + pos_, take);
        else
          std::memcpy(frame_.body.data() + body_got_, buf_.data() + pos_, take);
        pos_ += take;
        body_got_ += take;
        want -= take;
      }
      std::size_t budget = READ_BUDGET;
      // Getting here with bytes still wanted means the buffer is empty, so direct reads keep the
      // order. They never ask for more than the body needs; a tail under 64 KiB comes through
      // fill().
      while (want >= READ_CHUNK) {
        // The loop gets its turn back now and then; the descriptor is still
        // readable, so the next call comes at once.
        if (budget == 0) return Status::Again;
        ssize_t n = 0;
        if (frame_.spool) {
          if (spool_buf_.empty()) spool_buf_.resize(SPOOL_CHUNK);
          n = receive(spool_buf_.data(), std::min({want, budget, spool_buf_.size()}));
          if (n > 0) to_spool(spool_buf_.data(), static_cast<std::size_t>(n));
        } else {
          n = receive(frame_.body.data() + body_got_, std::min(want, budget));
        }
        if (n < 0 && errno == EINTR) continue;
        // Left for fill() to tell apart as no data yet, end or failure.
        if (n <= 0) break;
        body_got_ += static_cast<std::size_t>(n);
        want -= static_cast<std::size_t>(n);
        budget -= static_cast<std::size_t>(n);
      }
      if (want == 0) {
        in_body_ = false;
        if (frame_.spool) {
          frame_.spooled = body_len_;
          // Swapping with a temporary gives the memory back, so an idle stream does not hold the
          // chunk.
          std::string().swap(spool_buf_);
        }
        out = std::move(frame_);
        // The moved-from frame is replaced so that no descriptors, spool or error carry over to
        // the next one.
        frame_ = Frame{};
        return Status::Frame;
      }
    }
    bool again = false;
    if (fill(again)) continue;
    if (again) return Status::Again;
    if (!error.empty()) return Status::Error;
    // The end is clean only between frames with nothing buffered; even 5 of the 8 length bytes
    // make it an error.
    if (!in_body_ && pos_ == buf_.size()) return Status::End;
    error = "the stream ended inside a frame";
    return Status::Error;
  }
}

std::expected<void, std::string> FrameSink::send(const Json& header, std::string_view body,
                                                 const std::vector<int>& fds) {
  // Held for the whole frame, because write_frame can need several sends and frames from two
  // threads would otherwise mix.
  std::lock_guard l(mu_);
  return write_frame(fd_, header, body, fds);
}

}  // namespace zanfo::mcp::engine
