// The HTTP client helper against cpp-httplib servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/loopback.h"
#include "util/http.h"

using namespace zanfo;
using namespace std::chrono_literals;

namespace {

// One instance serves all tests in this file. Every route is registered before `start()`. The
// `/paced` handler and the test that fetches it share `seen` and `client_has_it`, and both sides
// touch these only while holding `mu`.
struct Server {
  test::LoopbackServer s;
  Server() {
    s.svr.Get("/r", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "/ok");
    });
    s.svr.Get("/loop", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "/loop");
    });
    s.svr.Get("/ftp", [](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "ftp://127.0.0.1/x");
    });
    // `set_header` adds rather than replaces, so `X-Two` goes out twice and the client has to keep
    // both values in order. Echoing `X-In` in the body shows which request headers reached this
    // route, also after a redirect from `/r`.
    s.svr.Get("/ok", [](const httplib::Request& q, httplib::Response& r) {
      r.set_header("X-Two", "1");
      r.set_header("X-Two", "2");
      r.set_content("body:" + q.get_header_value("X-In"), "text/plain");
    });
    s.svr.Post("/echo", [](const httplib::Request& q, httplib::Response& r) { r.set_content(q.body, "text/plain"); });
    s.svr.Get("/big", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(8u << 20, 'x'), "application/octet-stream");
    });
    // One read's worth (a whole piece of curl's), then nothing until the
    // client has it.
    s.svr.Get("/paced", [this](const httplib::Request&, httplib::Response& r) {
      // The declared length is 16385 bytes, so the provider is called again after the first 16384:
      // offset 0 sends the full piece, offset 16384 sends the final "b".
      r.set_content_provider(CURL_PIECE + 1, "application/octet-stream",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(std::string(CURL_PIECE, 'a').data(), CURL_PIECE);
                               std::unique_lock l(mu);
                               // `wait_for` returns the predicate's value: true once the client
                               // has reported the first piece, even if that happened before the
                               // wait began, false after 20 seconds. On a timeout the last byte is
                               // still sent, so the transfer ends and the test fails on its
                               // assertion instead of hanging.
                               client_has_it = cv.wait_for(l, 20s, [this] { return seen; });
                               return sink.write("b", 1);
                             });
    });
    s.start();
  }
  std::string url(const std::string& p) { return s.origin() + p; }
  static constexpr std::size_t CURL_PIECE = 16384;
  std::mutex mu;
  std::condition_variable cv;
  // `seen` is never reset, so a second `/paced` request in the same process would not wait.
  bool seen = false, client_has_it = false;
};

// The server is started on the first call and never deleted, so it stays up for whichever test
// runs next.
Server& server() {
  static Server* s = new Server;
  return *s;
}

TEST(HttpClient, RedirectsAreAnsweredAsTheyAreUnlessFollowed) {
  auto plain = util::http::Client::create();
  ASSERT_TRUE(plain);
  auto r = (*plain)->fetch({.url = server().url("/r")});
  ASSERT_TRUE(r);
  // Without a redirect limit a 302 counts as a successful fetch, and the caller reads the target
  // from the headers.
  EXPECT_EQ(r->head.status, 302);
  EXPECT_EQ(r->head.first("location"), "/ok");

  auto follow = util::http::Client::create({.max_redirects = 3});
  ASSERT_TRUE(follow);
  r = (*follow)->fetch({.url = server().url("/r"), .headers = {{"X-In", "v"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "body:v");
  // `head.url` names the address that finally answered, not the one requested.
  EXPECT_EQ(r->head.url, server().url("/ok"));
  EXPECT_EQ(r->head.values("x-two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE((*follow)->fetch({.url = server().url("/loop")})) << "past the limit";
  EXPECT_FALSE((*follow)->fetch({.url = server().url("/ftp")})) << "only http and https";
}

TEST(HttpClient, BodiesRefusalsAndStops) {
  auto c = *util::http::Client::create();
  // The explicit length 3 keeps the NUL and the "b" after it; built from a plain literal, the
  // string would end at "a".
  auto posted = c->fetch({.method = "POST", .url = server().url("/echo"), .body = std::string("a\0b", 3)});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, std::string("a\0b", 3));

  struct Bad {
    util::http::Request req;
    util::http::Failure kind;
  } bad[] = {
      {{.method = "G ET", .url = server().url("/ok")}, util::http::Failure::Refused},
      {{.url = server().url("/ok"), .headers = {{"X", "a\nb"}}}, util::http::Failure::Refused},
      {{.url = server().url("/ok"), .headers = {{"Bad Name", "a"}}}, util::http::Failure::Refused},
      {{.url = "gopher://127.0.0.1/"}, util::http::Failure::Refused},
      {{.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"}, util::http::Failure::Network},
      {{.url = server().url("/big")}, util::http::Failure::TooLarge},
  };
  // The 65536-byte limit matters for `/big`, whose body is 8388608 bytes. The malformed method,
  // header value, header name and scheme must be reported as `Refused`, distinct from the
  // `Network` failure of a closed port.
  for (const auto& b : bad) {
    auto r = c->fetch(b.req, 64 * 1024);
    ASSERT_FALSE(r) << b.req.url;
    EXPECT_EQ(r.error().kind, b.kind) << b.req.url << ": " << r.error().text;
  }

  std::atomic<bool> stop{false};
  std::size_t got = 0, at_stop = 0, chunks_after_stop = 0;
  util::http::Handlers h;
  h.on_data = [&](std::string_view chunk) {
    if (stop) ++chunks_after_stop;
    EXPECT_LE(chunk.size(), 64u * 1024) << "a chunk is at most one read";
    got += chunk.size();
    // The stop is raised from inside the data handler, in mid-body. With chunks of 16384 bytes,
    // for example, the first leaves `got` below 20000 and the second brings it to 32768, which
    // becomes `at_stop`.
    if (got > 20000 && !stop) {
      stop = true;
      at_stop = got;
    }
    // Returning true even on the chunk that raises the stop means that the `Stopped` result has to
    // come from `h.stop`, not from the handler declining data.
    return true;
  };
  h.stop = [&] { return stop.load(); };
  auto r = c->send({.url = server().url("/big")}, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, util::http::Failure::Stopped);
  EXPECT_EQ(chunks_after_stop, 0u) << "no chunk is handed over after the stop";
  EXPECT_EQ(got, at_stop);
  EXPECT_LT(at_stop, 8u << 20);
}

// What arrived is handed over before the transfer waits for more.
TEST(HttpClient, BytesThatArrivedAreHandedOverBeforeTheNextCome) {
  auto c = *util::http::Client::create();
  auto& s = server();
  std::string got;
  util::http::Handlers h;
  h.on_data = [&](std::string_view chunk) {
    got.append(chunk);
    // Comparing the running total lets the first piece arrive in several smaller chunks; the
    // server is woken once all 16384 bytes are here.
    if (got.size() >= s.CURL_PIECE) {
      std::lock_guard l(s.mu);
      s.seen = true;
      s.cv.notify_all();
    }
    return true;
  };
  ASSERT_TRUE(c->send({.url = s.url("/paced")}, h));
  EXPECT_EQ(got, std::string(s.CURL_PIECE, 'a') + "b");
  std::lock_guard l(s.mu);
  EXPECT_TRUE(s.client_has_it) << "the first bytes were held until the last came";
}

}  // namespace
