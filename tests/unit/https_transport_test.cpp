// The editor proxy in process: libcurl plays the webview's network side,
// cpp-httplib the editor origin, all on 127.0.0.1.
#include <asio.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "editor_cache/store.h"
#include "lib/page_scripts.h"
#include "native/https/editor_transport.h"
#include "native/https/hooks.h"
#include "native/https/peer.h"
#include "native/https/transport.h"
#include "platform/runtime.h"
#include "rete/editor_address.h"
#include "support/editor_origin.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/test_env.h"

using namespace zanfo;
using namespace zanfo::native::https;
using namespace std::chrono_literals;

namespace {

// An https upstream on 127.0.0.1 whose certificate comes from `ca`.
struct TlsUpstream {
  std::unique_ptr<httplib::SSLServer> svr;
  int port = 0;
  std::thread th;
  explicit TlsUpstream(CertificateAuthority& ca) {
    auto leaf = *ca.leaf_for("127.0.0.1");
    // The lambda keeps its own copy of the leaf. The server's context takes certificate and key
    // out of the leaf's ready-made server context, and a failure of either makes the callback
    // return false.
    svr = std::make_unique<httplib::SSLServer>([leaf](SSL_CTX& ctx) {
      return SSL_CTX_use_certificate(&ctx, SSL_CTX_get0_certificate(leaf.server)) == 1 &&
             SSL_CTX_use_PrivateKey(&ctx, SSL_CTX_get0_privatekey(leaf.server)) == 1;
    });
    svr->Get("/secure", [](const httplib::Request&, httplib::Response& r) { r.set_content("secure", "text/plain"); });
    // The port is bound by the system's choice before the thread starts, so url() is already right
    // when the constructor returns.
    port = svr->bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server reports that it runs, so a test can connect at
    // once and the destructor's stop() finds a running server.
    th = std::thread([this] { svr->listen_after_bind(); });
    while (!svr->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsUpstream() {
    // stop() makes listen_after_bind() return. Without it the join would wait forever, and
    // destroying the thread unjoined would end the process.
    svr->stop();
    th.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
};

// One instance serves the tests through world(), so state left by one test is seen by the next. A
// test that uses a switch such as refuse_peers or slow_cut has to set it to the value it needs.
struct World {
  test::TempHome home;
  test::LoopbackServer upstream;
  // The authority the proxy's client trusts for upstreams, and one it does not.
  std::unique_ptr<CertificateAuthority> trusted = *CertificateAuthority::create();
  std::unique_ptr<CertificateAuthority> stranger = *CertificateAuthority::create();
  std::unique_ptr<test::ScopedEnv> ca_file;
  std::unique_ptr<test::EditorOrigin> editor;
  test::MainQueueThread main;
  std::shared_ptr<EditorProxy> proxy;
  // Guards seen and allowed: server threads and the certificate callback write them while the test
  // thread reads them. It must not be held across a fetch of /echo, whose handler takes it too.
  std::mutex mu;
  httplib::Headers seen;              // the last request headers of /echo
  std::vector<std::string> allowed;   // hosts whose leaf the context accepted
  std::atomic<bool> refuse_peers{false};
  std::atomic<bool> slow_cut{false};  // the upstream saw the client of /slow go
  // The context (certificates) is used on its main thread only.
  std::thread::id main_id;
  // Calls on a wrong thread are counted here rather than asserted on the spot; a test reads the
  // total later.
  std::atomic<int> off_main{0};
  // Reads main_id without a lock. That holds because the id is written once, before the proxy is
  // started.
  void note_thread() {
    if (std::this_thread::get_id() != main_id) ++off_main;
  }

  World() {
    auto& s = upstream.svr;
    s.Get("/editor", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Set-Cookie", "sid=42; Path=/");
      r.set_content("<html>editor</html>", "text/html");
    });
    s.Get("/echo", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard l(mu);
      // Replaces the headers of the previous request, so a test must look at them before it asks
      // for /echo again. The fixed answer "ok" is also what read_from() takes as the end of a
      // whole answer.
      seen = q.headers;
      r.set_content("ok", "text/plain");
    });
    s.Get("/cookie", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.get_header_value("Cookie"), "text/plain");
    });
    s.Get("/set", [](const httplib::Request& q, httplib::Response& r) {
      // Sets one cookie and answers with the Cookie header it received, so a caller sees both
      // directions in one exchange.
      r.set_header("Set-Cookie", "t=3; Path=/");
      r.set_content(q.get_header_value("Cookie"), "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& q, httplib::Response& r) { r.set_content(q.body, "text/plain"); });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.status = 307;
      r.set_header("Location", "/echo");
      r.set_header("Set-Cookie", "hop=1; Path=/; HttpOnly");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
      // An endless body: 4096 bytes about every 10 ms until the sink can no longer be written. A
      // client that goes away is therefore noticed at a later chunk, not at the moment it leaves.
      r.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::string chunk(4096, 'x');
        if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) {
          slow_cut = true;
          return false;
        }
        std::this_thread::sleep_for(10ms);
        return true;
      });
    });
    upstream.start();
    editor = std::make_unique<test::EditorOrigin>(upstream.origin(), home.path() / "cache");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the environment variable names it.
    std::ofstream(home.path() / "upstream-ca.pem") << trusted->authority_pem().value();
    ca_file = std::make_unique<test::ScopedEnv>("ZANFO_TEST_CA_FILE", (home.path() / "upstream-ca.pem").string());
    // The hook is in place before the proxy starts and before a test can send a request through
    // it.
    auto hook = make_https_hook();
    HTTPS_HOOK.set(std::move(*hook));

    // Posted and drained before the proxy exists, so note_thread() never compares against an id
    // that is not set yet.
    main.post([this] { main_id = std::this_thread::get_id(); });
    main.drain();
    ProxyOptions o;
    o.main = main.queue();
    // Runs for a host whose certificate is to be accepted. It records the thread first and then
    // the host, which is how tests can check both the order and the place of the call.
    o.allow_certificate = [this](const std::string& host, const std::string&) {
      note_thread();
      std::lock_guard l(mu);
      allowed.push_back(host);
    };
    // This test process plays the network process.
    o.accept_peer = [this](const PeerProcess& p) { return !refuse_peers && p.pid == ::getpid(); };
    proxy = *EditorProxy::start(std::move(o));
  }
  std::string url(const std::string& path) const { return upstream.origin() + path; }
};

// Never destroyed: connection threads may still be around at exit.
World& world() {
  static World* w = new World;
  return *w;
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body, headers;
};

// Serves for bodies and for header lines. The data has no terminating zero, so the length is size
// * n, and returning that same number tells libcurl to go on.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Makes one request through the shared proxy on a fresh connection. An http address goes to the
// proxy in absolute form, an https one through CONNECT with TLS inside. Redirects are not
// followed, as libcurl does so only when asked.
Reply fetch(const std::string& url, std::vector<std::string> headers = {}, const std::string* post = nullptr) {
  Reply r;
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, world().proxy->url().c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
  // TLS inside a tunnel ends at the proxy, so the client has to trust the proxy's own authority
  // rather than the upstream's.
  std::string pem = world().proxy->authority().authority_pem().value();
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  // Stays null when there are no headers, which libcurl takes as no custom ones. The strings are
  // copied into the list, but the list itself must live until the transfer is over.
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  if (post) {
    // Setting the fields turns the request into a POST. libcurl does not copy the data, so *post
    // must outlive the transfer; the explicit size allows zero bytes in it.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r.headers);
  r.code = curl_easy_perform(e);
  // Remains 0 when no HTTP answer came, which tests use to tell a failed connection from an error
  // status.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(e);
  return r;
}

// Sends raw bytes to the proxy and reads until it closes.
// With `until`: reads until the answer ends with it, then closes.
std::string raw(const std::string& bytes, const std::string& until = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(world().proxy->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Bounds each wait for data to ten seconds. A timeout makes recv() return -1 and ends the loop
  // like a close does, so the caller just gets what had come by then.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Compared with everything received so far, so the ending is found even when it is split over
    // two reads. It is needed where the far side keeps the connection open, as after an upgrade.
    if (!until.empty() && out.ends_with(until)) break;
  }
  ::close(fd);
  return out;
}

// A proxy of its own for the tests of time and count, this process playing
// its network process.
std::shared_ptr<EditorProxy> own_proxy(std::chrono::milliseconds head_deadline) {
  // Takes only the main queue from the shared world. Its connections count against its own cap,
  // and the deadline is the caller's.
  ProxyOptions o;
  o.main = world().main.queue();
  o.accept_peer = [](const PeerProcess& p) { return p.pid == ::getpid(); };
  o.head_deadline = head_deadline;
  return *EditorProxy::start(std::move(o));
}

int connect_to(std::uint16_t port) {
  // Close-on-exec keeps a program started by another test from inheriting the socket, which would
  // hold the connection open after the test closed it. The caller owns the descriptor and gets -1
  // if the connection fails.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Read {
  std::string bytes;
  // Stays false both when the limit ran out and when the awaited body was found.
  bool closed = false;  // by the proxy, before the limit
};

// What comes until the proxy closes, or until a whole answer of `body` is
// in (with a length or chunked), or the limit.
Read read_from(int fd, std::chrono::milliseconds limit, const std::string& body = "") {
  Read r;
  // The end is fixed once and the wait shrinks with each round, so a peer that sends byte by byte
  // cannot stretch the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go round again; the check of the remaining time above
    // decides whether to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    long n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly end (0) and a reset (-1) both count as closed, since a refusal can show up as
    // either.
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
    // For the body "ok" an answer with a length ends in a blank line and "ok", while a chunked one
    // ends in "ok", a line end, the zero chunk and a blank line. The blank line after the head has
    // to be there first, so a head alone is never taken for a whole answer.
    if (!body.empty() && r.bytes.find("\r\n\r\n") != std::string::npos &&
        (r.bytes.ends_with("\r\n\r\n" + body) || r.bytes.ends_with(body + "\r\n0\r\n\r\n")))
      return r;
  }
}

TEST(EditorProxy, SinkUnderInvalidAnswersOverTlsWithTheRunsAuthority) {
  std::string report = "{\"message\":\"boom\"}";
  // Names under .invalid never resolve in the public DNS, so this 204 cannot come from a real host
  // of that name.
  auto r = fetch(std::string(PAGE_LOG_SINK) + "/", {"Content-Type: application/json"}, &report);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 204);
  std::lock_guard l(world().mu);
  ASSERT_FALSE(world().allowed.empty()) << "the leaf is allowed before CONNECT is answered";
  EXPECT_EQ(world().allowed.back(), "zanfo-page-log.invalid");
}

// Cookies are the webview's: its Cookie header goes upstream as it is and
// no other, and the Set-Cookie fields come back to it with the answer.
TEST(EditorProxy, PlainEditorLoadsWithTheWebviewsCookiesAndWithoutTheMarking) {
  auto page = fetch(world().url("/editor"), {std::string(MAIN_DOCUMENT_HEADER) + ": " + world().url("/editor")});
  ASSERT_EQ(page.code, CURLE_OK) << curl_easy_strerror(page.code);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>editor</html>");
  // The search is case-sensitive: the upstream writes Set-Cookie, and the field is expected in
  // lower case on the way back.
  EXPECT_NE(page.headers.find("set-cookie: sid=42; Path=/"), std::string::npos) << page.headers;

  // The cookies differ from the sid=42 that /editor set just before, so a cookie store inside the
  // proxy that added or replaced any would show up in what /echo saw.
  auto echo = fetch(world().url("/echo"), {std::string(MAIN_DOCUMENT_HEADER) + ": " + world().url("/editor"),
                                           "Cookie: strict=1; sid=42", "X-Page: kept"});
  ASSERT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "ok");
  {
    std::lock_guard l(world().mu);
    EXPECT_FALSE(world().seen.contains(MAIN_DOCUMENT_HEADER));
    EXPECT_EQ(world().seen.find("Cookie")->second, "strict=1; sid=42");
    EXPECT_EQ(world().seen.find("X-Page")->second, "kept");
  }
  // A request WebKit sent without cookies (credentials omitted, a
  // cross-site one) gets none.
  EXPECT_EQ(fetch(world().url("/cookie")).body, "");
  // The count runs since the start of the process, so it also covers certificate callbacks caused
  // by tests that ran earlier.
  EXPECT_EQ(world().off_main.load(), 0);
}

TEST(EditorProxy, BodiesAndRedirectsGoBackAsTheyAre) {
  // One IP packet holds at most 65535 bytes, so this body takes at least five and cannot cross the
  // proxy in one piece.
  std::string big(300000, 'b');
  auto post = fetch(world().url("/echo"), {"Content-Type: application/octet-stream"}, &big);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body.size(), big.size());

  // The webview follows the redirect itself: the 3xx reaches it.
  auto moved = fetch(world().url("/moved"));
  EXPECT_EQ(moved.status, 307);
  // The first letter is left out so that Location matches in either case.
  EXPECT_NE(moved.headers.find("ocation: /echo"), std::string::npos) << moved.headers;
  EXPECT_NE(moved.headers.find("set-cookie: hop=1; Path=/; HttpOnly"), std::string::npos) << moved.headers;
}

TEST(EditorProxy, UpstreamTlsIsVerified) {
  // Both servers offer the same page and a certificate for the same address. Only the issuer
  // differs, so the different outcome comes from the check of the authority.
  TlsUpstream good(*world().trusted), bad(*world().stranger);
  auto ok = fetch(good.url("/secure"));
  ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "secure");
  auto refused = fetch(bad.url("/secure"));
  EXPECT_NE(refused.code, CURLE_OK) << "an upstream certificate nobody vouches for fails the load";
  // The tunnel's own 200 does not count here: libcurl reports the status of the request inside it,
  // and there was no answer to that.
  EXPECT_EQ(refused.status, 0);
}

// A WebSocket-like upstream: answers the upgrade, then echoes every byte.
struct UpgradeEcho {
  // Never run: the thread uses blocking calls only, and the context is just what sockets are built
  // from. It is declared before the acceptor, which needs it.
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string head;  // what the upstream received before the upgrade
  std::thread th;
  UpgradeEcho() {
    // Serves exactly one connection and then ends. The head is stored before the 101 is written,
    // so a test that has seen the answer can read it.
    th = std::thread([this] {
      asio::ip::tcp::socket s(io);
      acc.accept(s);
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n");
      head.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      // read_until() may take in more than the head. What follows the blank line (4 bytes long) is
      // early tunnel data: here it can be "ping", which is cut off the head and sent back right
      // after the 101.
      std::string rest = head.substr(head.find("\r\n\r\n") + 4);
      head.resize(head.size() - rest.size());
      asio::write(s, asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                              "Connection: Upgrade\r\n\r\n") + rest));
      std::error_code ec;
      char b[1024];
      // Ends on end of stream or on an error, when read_some() gives 0 or sets ec.
      for (std::size_t n; (n = s.read_some(asio::buffer(b), ec)) > 0 && !ec;) asio::write(s, asio::buffer(b, n), ec);
    });
  }
  // Waits for the echo loop to end, so a test has to connect once and let its connection go before
  // this object is destroyed.
  ~UpgradeEcho() { th.join(); }
  int port() const { return acc.local_endpoint().port(); }
};

TEST(EditorProxy, UpgradesArePassedThroughRaw) {
  UpgradeEcho up;
  std::string origin = "http://127.0.0.1:" + std::to_string(up.port());
  // The address goes out in absolute form with "ping" directly behind the head. The upstream must
  // see the path form and no marking header, and the early bytes must come back through the
  // tunnel.
  std::string got = raw("GET " + origin + "/ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                        "Upgrade: websocket\r\n" + MAIN_DOCUMENT_HEADER + ": " + origin + "/\r\n\r\nping",
                        "\r\n\r\nping");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nping")) << got;
  EXPECT_TRUE(up.head.starts_with("GET /ws?x=1 HTTP/1.1\r\n")) << up.head;
  EXPECT_EQ(up.head.find(MAIN_DOCUMENT_HEADER), std::string::npos);
  EXPECT_NE(up.head.find("Upgrade: websocket"), std::string::npos);
}

TEST(EditorProxy, OfflineFailureResetsTheConnection) {
  // Not the editor's origin and nothing listening: no copy, a network error.
  auto r = fetch("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x");
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 0) << "no HTTP answer at all";
}

TEST(EditorProxy, ClientAbortStopsTheTask) {
  world().slow_cut = false;
  std::string got;
  CURL* e = curl_easy_init();
  std::string url = world().url("/slow");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, world().proxy->url().c_str());
  // The plus turns the lambda into a plain function pointer, which a variadic call like
  // curl_easy_setopt needs. With pieces of 4096 bytes four make 16384 and go on; the fifth makes
  // 20480, returns 0 and so aborts the transfer with CURLE_WRITE_ERROR.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* seen) -> size_t {
    auto& total = *static_cast<std::size_t*>(seen);
    total += size * n;
    return total > 20000 ? 0 : size * n;  // gives up mid-body
  });
  std::size_t total = 0;
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &total);
  EXPECT_EQ(curl_easy_perform(e), CURLE_WRITE_ERROR);
  curl_easy_cleanup(e);
  // Polled, because the upstream learns of the abort only when a later chunk fails to be written.
  EXPECT_TRUE(test::eventually([] { return world().slow_cut.load(); }))
      << "the stopped task let go of the upstream";
}

TEST(EditorProxy, BadInputIsRefusedAndTheProxyKeepsServing) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;  // start of the answer; empty: closed without one
  };
  // The header value alone is as long as the limit, so together with the request line the head is
  // over it.
  std::string huge = "GET http://127.0.0.1/ HTTP/1.1\r\nX-Big: " + std::string(HEAD_LIMIT, 'a') + "\r\n\r\n";
  std::vector<Case> cases = {
      {"garbage", "hello\r\n\r\n", "HTTP/1.1 400"},
      {"origin form without a tunnel", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"other scheme", "GET ftp://127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET http://127.0.0.1/ HTTP/2.0\r\n\r\n", "HTTP/1.1 400"},
      {"folded header", "GET http://127.0.0.1/ HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP/1.1 400"},
      {"control in value", "GET http://127.0.0.1/ HTTP/1.1\r\nA: b\x01\r\n\r\n", "HTTP/1.1 400"},
      {"oversized head", huge, "HTTP/1.1 431"},
      {"bad CONNECT target", "CONNECT a/b:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"CONNECT port 0", "CONNECT host:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"bad length", "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400"},
      {"body too large", "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", "HTTP/1.1 413"},
      {"bad chunk", "POST http://127.0.0.1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
      {"no TLS after CONNECT", "CONNECT example.invalid:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 Connection Established\r\n\r\n"},
      // Answered at once, not when the connection times out.
      {"bare LF", "GET http://127.0.0.1/ HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400"},
      {"bare LF, head unfinished", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\n", "HTTP/1.1 400"},
      {"bare CR", "GET http://127.0.0.1/ HTTP/1.1\r\nA: b\rc: d\r\n\r\n", "HTTP/1.1 400"},
      {"no request line, head unfinished", "hello there\r\nHost: x\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    // Each case gets a connection of its own, and raw() reads until it is closed. Bytes left over
    // from one bad request therefore cannot affect the next.
    std::string got = raw(c.bytes);
    if (c.answer.empty()) EXPECT_EQ(got, "") << c.what;
    else EXPECT_TRUE(got.starts_with(c.answer)) << c.what << ": " << got.substr(0, 80);
  }
  // The shared proxy's accept_peer reads this switch on its own side, hence the atomic. It is put
  // back right after, or later tests would get no answers.
  world().refuse_peers = true;
  EXPECT_EQ(raw("GET " + world().url("/echo") + " HTTP/1.1\r\n\r\n"), "") << "a peer that is not ours gets nothing";
  world().refuse_peers = false;
  // Without a rule of its own the proxy takes the network process only.
  ProxyOptions plain;
  // No accept_peer is set here, so the built-in rule decides; the other proxies in use so far
  // replace it by a comparison of process ids.
  plain.main = world().main.queue();
  auto strict = *EditorProxy::start(std::move(plain));
  int fd = connect_to(strict->port());
  std::string request = "GET " + world().url("/echo") + " HTTP/1.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto refused = read_from(fd, test::HANG);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "") << "this test process is no WebKitNetworkProcess";
  ::close(fd);
  strict->stop();
  world().refuse_peers = false;
  // The same proxy that refused the cases above still answers a normal request.
  EXPECT_EQ(fetch(world().url("/echo")).status, 200);
}

TEST(EditorProxy, UserinfoOfTheAddressIsDroppedNotSentAsAuthorization) {
  auto& w = world();
  // Leaves host and port without the scheme, so that the user part can be put in front of them.
  std::string host = w.upstream.origin().substr(std::string("http://").size());
  std::string got = raw("GET http://user:secret@" + host + "/echo HTTP/1.1\r\nHost: " + host +
                        "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 80);
  // The answer is complete by now, so the handler has stored the headers; the lock orders this
  // read after its write.
  std::lock_guard l(w.mu);
  EXPECT_FALSE(w.seen.contains("Authorization"));
}

TEST(EditorProxy, AHeadNotWholeInTimeGets408AndAnIdleKeptConnectionNone) {
  auto proxy = own_proxy(500ms);
  int silent = connect_to(proxy->port());
  int slow = connect_to(proxy->port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  // One byte at a time, each well within the deadline: the whole head is not.
  std::string head = "GET " + world().url("/echo") + " HTTP/1.1\r\nX-Slow: " + std::string(60, 'x') + "\r\n\r\n";
  std::atomic<std::size_t> sent{0};
  // The 60 filler bytes alone take 3 s at 50 ms each, six times the deadline. The thread ends by
  // itself once send() fails on the closed connection, and MSG_NOSIGNAL keeps that failure from
  // raising SIGPIPE.
  std::thread trickle([&] {
    for (char c : head) {
      if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
      ++sent;
      std::this_thread::sleep_for(50ms);
    }
  });
  // Both deadlines run at the same time. What the slow connection receives during this first read
  // waits in its socket buffer.
  auto a = read_from(silent, test::HANG);
  auto b = read_from(slow, test::HANG);
  trickle.join();
  EXPECT_TRUE(a.closed && a.bytes.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << a.bytes;
  EXPECT_TRUE(b.closed && b.bytes.starts_with("HTTP/1.1 408")) << b.bytes;
  EXPECT_LT(sent.load(), head.size()) << "the slow client was cut off before its head was whole";
  ::close(silent);
  ::close(slow);

  // Between requests a kept connection may sit idle past the deadline.
  int kept = connect_to(proxy->port());
  std::string request = "GET " + world().url("/echo") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL), static_cast<long>(request.size()));
  // The connection stays open after the answer, so the body "ok" has to mark its end; waiting for
  // a close would use up the whole limit.
  auto first = read_from(kept, 20s, "ok");
  EXPECT_TRUE(first.bytes.starts_with("HTTP/1.1 200")) << first.bytes;
  // More than twice the 500 ms deadline, so a timer that ran on between requests would have closed
  // the connection.
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL), static_cast<long>(request.size()));
  auto second = read_from(kept, 20s, "ok");
  EXPECT_TRUE(second.bytes.starts_with("HTTP/1.1 200")) << second.bytes;
  ::close(kept);
}

TEST(EditorProxy, AConnectionPastTheCapIsClosedAtOnce) {
  // The counts below are written for these defaults, so a changed default fails here first.
  EXPECT_EQ(ProxyOptions{}.max_connections, 256u);
  EXPECT_EQ(ProxyOptions{}.head_deadline, 10s);
  // Long enough that the connections which send nothing are not ended for an unfinished head while
  // the cap is being tested.
  auto proxy = own_proxy(120s);
  std::vector<int> held;
  // The first one served makes this process a known peer: the others are
  // then taken in the order they come, the 257th last.
  std::string kept = "GET " + world().url("/echo") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  held.push_back(connect_to(proxy->port()));
  ASSERT_GE(held.back(), 0);
  ::send(held[0], kept.data(), kept.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(read_from(held[0], 20s, "ok").bytes.starts_with("HTTP/1.1 200"));
  // Runs from 1 to 255; with the one already served that makes 256 open connections, exactly the
  // cap.
  for (int i = 1; i < 256; ++i) {
    held.push_back(connect_to(proxy->port()));
    ASSERT_GE(held.back(), 0);
  }
  int extra = connect_to(proxy->port());
  ASSERT_GE(extra, 0);
  auto refused = read_from(extra, test::HANG);
  EXPECT_TRUE(refused.closed) << "the 257th connection is closed";
  EXPECT_EQ(refused.bytes, "") << "and not answered";
  ::close(extra);
  // The ones taken are served.
  std::string request = "GET " + world().url("/echo") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(held[0], request.data(), request.size(), MSG_NOSIGNAL);
  // The first connection was kept open after its earlier request. This one asks for a close, so
  // the read ends with the answer instead of the limit.
  EXPECT_TRUE(read_from(held[0], 20s).bytes.starts_with("HTTP/1.1 200"));
  for (int fd : held) ::close(fd);
  // Once they are gone, new ones are taken again.
  EXPECT_TRUE(test::eventually(
      [&] {
        // Retried, because the proxy frees a place only when it has noticed that an old connection
        // is gone. Until then a new one may be closed without an answer.
        int fd = connect_to(proxy->port());
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        bool ok = read_from(fd, 5s).bytes.starts_with("HTTP/1.1 200");
        ::close(fd);
        return ok;
      },
      20000));
  proxy->stop();
}

// The peer is looked for in this process and its children only.
TEST(EditorProxy, ThePeerProcessIsThisProgramOrAChildOfIt) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  auto peer_of = [&](asio::ip::tcp::socket& s) {
    // The peer's end comes first, then ours: the remote port of the accepted socket is the port
    // the other process connected from.
    return loopback_peer("127.0.0.1", s.remote_endpoint().port(), "127.0.0.1", port);
  };

  asio::ip::tcp::socket mine(io);
  // Completes before accept() is called, since the kernel finishes the handshake for a listening
  // socket. One thread can so play both ends.
  mine.connect(acc.local_endpoint());
  auto from_me = acc.accept();
  auto me = peer_of(from_me);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->pid, ::getpid());
  EXPECT_EQ(me->uid, ::getuid());
  EXPECT_EQ(me->exe, file_identity("/proc/self/exe"));
  // The executable matches here, so the refusal shows that the file alone is not enough: the peer
  // must be a child, not this process.
  EXPECT_FALSE(is_own_network_process(*me, me->exe)) << "this program itself is no network process";

  // A child, and a grandchild whose parent has ended (so it is no child of
  // ours): only the child is found.
  auto spawn = [&](bool orphan) {
    // After a fork in a program with threads only async-signal-safe calls are allowed, so the
    // child keeps to plain socket calls and leaves with _exit(), which skips exit handlers and the
    // test runner. For an orphan the pid returned is that of the process in the middle.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The process in the middle sees a nonzero result and leaves at once; the grandchild sees 0
      // and goes on to connect.
      if (orphan && ::fork() != 0) ::_exit(0);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      char b;
      (void)!::read(fd, &b, 1);  // until the test closes its end
      ::_exit(0);
    }
    return pid;
  };
  pid_t child = spawn(false);
  auto from_child = acc.accept();
  auto found = peer_of(from_child);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, child);
  EXPECT_EQ(found->parent, ::getpid());
  // Known by the file it runs (a fork runs this test's), never by a name.
  EXPECT_TRUE(is_own_network_process(*found, me->exe));
  EXPECT_FALSE(is_own_network_process(*found, file_identity("/bin/sh")));
  EXPECT_FALSE(is_own_network_process(*found, std::nullopt));
  // A copy is altered step by step: first the right name with the wrong file, then the right file
  // with a foreign parent. Both must be refused.
  PeerProcess network = *found;
  network.name = "WebKitNetworkProcess";
  EXPECT_FALSE(is_own_network_process(network, file_identity("/bin/sh")));
  network.parent = 1;
  EXPECT_FALSE(is_own_network_process(network, me->exe));

  // The middle process is waited for before the lookup, so by then the grandchild has surely lost
  // the parent that tied it to this program.
  pid_t middle = spawn(true);
  ::waitpid(middle, nullptr, 0);
  auto from_orphan = acc.accept();
  EXPECT_FALSE(peer_of(from_orphan)) << "a process outside this program's own is never found";

  // Both must be closed before waiting for the child. The grandchild was forked while from_child
  // was open and holds a copy of it, so the child sees the end of its connection only after the
  // grandchild has ended too.
  from_child.close();
  from_orphan.close();
  ::waitpid(child, nullptr, 0);
}

// A child that runs a program named as WebKit's network process is not it:
// only the executable WebKit starts is served, a renamed interpreter is not.
TEST(EditorProxy, AChildNamedAsTheNetworkProcessIsRefusedUnlessItRunsThatFile) {
  test::TempDir dir;
  const auto fake = dir.path() / "WebKitNetworkProcess";
  // It has to be bash, as the script below uses its /dev/tcp. The copy is a file of its own, with
  // another identity than /bin/bash.
  std::filesystem::copy_file("/bin/bash", fake);
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  const std::string request = "GET " + world().url("/echo") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::optional<FileIdentity> network;
    bool served;
  };
  const std::vector<Case> cases = {
      {"another file of the same name", file_identity("/bin/sh"), false},
      {"no network process found", std::nullopt, false},
      {"the very file it runs", file_identity(fake.string()), true},
  };
  for (const auto& c : cases) {
    ProxyOptions o;
    o.main = world().main.queue();
    // accept_peer is left unset, so the built-in rule is tested against this file. An empty value
    // means that no child can match.
    o.network_process = c.network;
    auto proxy = *EditorProxy::start(std::move(o));
    // bash's own /dev/tcp: the child connects, asks and prints the answer.
    // The answer file exists first: a refusal can reset the connection
    // before the request is written.
    const auto out = dir.path() / "answer";
    // Descriptor 4 is the answer file, 3 the connection. The request is the argument after the
    // script and so arrives as $0, which spares quoting its line ends; cat then copies until the
    // proxy closes.
    std::string script = "exec 4>'" + out.string() + "' && exec 3<>/dev/tcp/127.0.0.1/" +
                         std::to_string(proxy->port()) + " && printf '%s' \"$0\" >&3 && cat <&3 >&4";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(fake.c_str(), "WebKitNetworkProcess", "-c", script.c_str(), request.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    // Only the end of the child matters, not its exit status, which may be nonzero after a
    // refusal. Once it has ended, the answer file is complete.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string answer = test::slurp(out);
    if (c.served) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.what << ": " << answer.substr(0, 80);
    } else {
      EXPECT_EQ(answer, "") << c.what;
    }
    proxy->stop();
    // The next case must not find the answer of this one.
    std::filesystem::remove(out);
  }
}

TEST(EditorProxy, PeerUidIsFoundForLoopbackSockets) {
  test::LoopbackServer s;
  s.svr.Get("/", [](const httplib::Request& q, httplib::Response& r) {
    // Asked from inside the handler, while the client's connection is still open and can be looked
    // up. The client's end goes first, as in loopback_peer().
    long uid = loopback_socket_uid(q.remote_addr, static_cast<std::uint16_t>(q.remote_port), q.local_addr,
                                   static_cast<std::uint16_t>(q.local_port));
    r.set_content(std::to_string(uid), "text/plain");
  });
  s.start();
  httplib::Client c("127.0.0.1", s.port);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(::getuid()));
  // No connection exists between these two ports, and -1 stands for not found; 0 would be the uid
  // of root.
  EXPECT_EQ(loopback_socket_uid("127.0.0.1", 1, "127.0.0.1", 2), -1);
}

}  // namespace

// The proxy's connection threads may still be in TLS when the tests end: the
// process ends without exit handlers tearing OpenSSL down under them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zanfo::platform::end_process_now(RUN_ALL_TESTS());
}
