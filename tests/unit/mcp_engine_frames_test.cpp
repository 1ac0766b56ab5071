#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mcp/engine/frames.h"
#include "util/fd.h"
#include "util/files.h"

using namespace zanfo;
using namespace zanfo::mcp::engine;

namespace {

struct Pair {
  util::Fd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

std::string frame_bytes(const Json& header, const std::string& body) {
  auto head = frame_head(header, body.size());
  EXPECT_TRUE(head.has_value());
  return *head + body;
}

// Reads what the stream gives until it asks for more.
std::vector<Frame> drain(FrameStream& s, FrameStream::Status& last) {
  std::vector<Frame> out;
  Frame f;
  while ((last = s.next(f)) == FrameStream::Status::Frame) out.push_back(std::move(f));
  return out;
}

// A spooled body: what its file holds.
std::string spooled_bytes(const Frame& f) {
  std::string out(f.spooled, '\0');
  if (!f.spool || ::pread(f.spool->get(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "?";
  return out;
}

// Frames arrive whole whatever the pieces the bytes come in: a few bytes at
// a time, a page at a time, all at once; bodies larger than one read and
// than one turn's share (bytes that are not UTF-8 included). Bodies the
// spool takes go to its file instead, between frames kept whole.
TEST(FrameStream, FramesInAnyPieces) {
  auto body = [](std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7) & 0xff);
    return b;
  };
  for (std::size_t piece : {std::size_t{3}, std::size_t{4096}, std::size_t{0}}) {
    std::vector<std::pair<Json, std::string>> frames = {
        {Json{{"t", "eval"}, {"script", "x()"}}, ""},
        {Json{{"t", "answer"}, {"req", 1}, {"bytes", true}}, std::string("\x00\xff\x80", 3)},
        // Between one and two times a short string's room: its length stays its own.
        {Json{{"t", "command"}, {"req", 4}}, std::string(R"({"call":7,"token":"in0"})")},
        {Json{{"t", "answer"}, {"req", 2}, {"bytes", true}}, body(300 * 1024)},
        {Json{{"t", "command"}, {"spool", true}}, std::string("\x00\xff\x80", 3)},
        {Json{{"t", "command"}, {"spool", true}}, body(300 * 1024 + 5)},
        {Json{{"t", "command"}, {"req", 5}}, "{}"},
    };
    if (piece == 0) {
      frames.push_back({Json{{"t", "answer"}, {"req", 3}, {"bytes", true}}, body(9 * 1024 * 1024)});
      frames.push_back({Json{{"t", "command"}, {"spool", true}}, body(9 * 1024 * 1024 + 1)});
    }
    std::string all;
    for (const auto& [h, b] : frames) all += frame_bytes(h, b);
    if (piece == 0) piece = all.size();
    Pair p;
    FrameStream stream(p.b.get());
    stream.spool = [](const Json& h, std::size_t) -> std::shared_ptr<util::Fd> {
      if (!h.value("spool", false)) return nullptr;
      return std::make_shared<util::Fd>(::memfd_create("spool", MFD_CLOEXEC));
    };
    std::vector<Frame> got;
    std::thread writer([&] {
      for (std::size_t at = 0; at < all.size(); at += piece)
        ASSERT_TRUE(util::write_all(p.a.get(), std::string_view(all).substr(at, piece)));
      p.a.reset();
    });
    FrameStream::Status last = FrameStream::Status::Again;
    while (last != FrameStream::Status::End && last != FrameStream::Status::Error) {
      for (auto& f : drain(stream, last)) got.push_back(std::move(f));
      if (last == FrameStream::Status::Again) std::this_thread::yield();
    }
    // A stream that failed early reads no more: the writer must not wait for it.
    ::shutdown(p.b.get(), SHUT_RDWR);
    writer.join();
    EXPECT_EQ(last, FrameStream::Status::End) << piece << ": " << stream.error;
    ASSERT_EQ(got.size(), frames.size()) << piece;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(got[i].header, frames[i].first) << piece;
      bool spooled = frames[i].first.value("spool", false);
      EXPECT_EQ(got[i].spool != nullptr, spooled) << piece << " frame " << i;
      EXPECT_TRUE((spooled ? spooled_bytes(got[i]) : got[i].body) == frames[i].second) << piece << " frame " << i;
      if (spooled) {
        EXPECT_TRUE(got[i].body.empty() && got[i].spool_error == 0) << piece << " frame " << i;
      }
    }
  }
}

// The end inside a frame, a header that is not an object and lengths past
// the limits are errors; the end between frames is the end.
TEST(FrameStream, EndsAndErrors) {
  std::string whole = frame_bytes(Json{{"t", "load"}}, "body");
  std::string over(8, '\0');
  over[3] = '\x7f';  // a header of about 2 GiB
  const struct {
    const char* name;
    std::string bytes;
    FrameStream::Status expected;
    const char* error;
  } cases[] = {
      {"nothing", "", FrameStream::Status::End, ""},
      {"inside the lengths", whole.substr(0, 5), FrameStream::Status::Error, "the stream ended inside a frame"},
      {"inside the body", whole.substr(0, whole.size() - 1), FrameStream::Status::Error,
       "the stream ended inside a frame"},
      {"not an object", std::string("\x02\0\0\0\0\0\0\0[]", 10), FrameStream::Status::Error,
       "a frame header that is not a JSON object"},
      {"over the limit", over, FrameStream::Status::Error, "a frame larger than the limit"},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(util::write_all(p.a.get(), c.bytes));
    p.a.reset();
    FrameStream stream(p.b.get());
    FrameStream::Status last;
    drain(stream, last);
    EXPECT_EQ(last, c.expected) << c.name;
    EXPECT_EQ(stream.error, c.error) << c.name;
  }
}

// Descriptors go with the frame that carries them, close-on-exec, whatever
// frames come before and after it; a frame that announces descriptors it
// did not bring is an error.
TEST(FrameStream, DescriptorsTravelWithTheirFrame) {
  Pair p;
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  util::Fd w1(first[1]), w2(second[1]);
  {
    util::Fd r1(first[0]), r2(second[0]);
    ASSERT_TRUE(write_frame(p.a.get(), Json{{"t", "load"}}, std::string(100 * 1024, 'a')));
    ASSERT_TRUE(write_frame(p.a.get(), Json{{"t", "eval"}, {"call", 7}}, "b", {r1.get(), r2.get()}));
    ASSERT_TRUE(write_frame(p.a.get(), Json{{"t", "ended"}}));
  }
  ASSERT_TRUE(util::write_all(w1.get(), "one"));
  ASSERT_TRUE(util::write_all(w2.get(), "two"));
  p.a.reset();
  FrameStream stream(p.b.get());
  FrameStream::Status last;
  auto got = drain(stream, last);
  EXPECT_EQ(last, FrameStream::Status::End) << stream.error;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].fds.empty());
  EXPECT_EQ(got[1].header["fds"], 2);
  ASSERT_EQ(got[1].fds.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& fd = got[1].fds[i];
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    char text[3];
    ASSERT_EQ(::read(fd.get(), text, 3), 3);
    EXPECT_EQ(std::string(text, 3), i == 0 ? "one" : "two");
  }
  EXPECT_TRUE(got[2].fds.empty());

  Pair q;
  ASSERT_TRUE(util::write_all(q.a.get(), frame_bytes(Json{{"t", "eval"}, {"fds", 1}}, "")));
  q.a.reset();
  FrameStream bare(q.b.get());
  drain(bare, last);
  EXPECT_EQ(last, FrameStream::Status::Error);
  EXPECT_EQ(bare.error, "a frame without its descriptors");
}

}  // namespace
