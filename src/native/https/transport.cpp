#include "native/https/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <tuple>
#include <mutex>
#include <optional>

#include "context/url.h"
#include "native/https/registry.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"
#include "util/files.h"
#include "util/http.h"
#include "util/log.h"
#include "util/test_switches.h"
#include "util/text.h"

namespace zanfo::native::https {

namespace {

using asio::ip::tcp;

// How long a connection may sit without a request before it is closed.
constexpr int IDLE_SECONDS = 120;
// How long a thread that served a connection waits for the next one.
constexpr auto THREAD_WAIT = std::chrono::seconds(60);

using context::iequals;

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// "METHOD target HTTP/1.x", one space apart.
bool is_request_line(std::string_view line) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  auto method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1), version = line.substr(sp2 + 1);
  return util::http::is_token(method) && !target.empty() && util::http::is_visible_ascii(target) &&
         (version == "HTTP/1.1" || version == "HTTP/1.0");
}

// One client connection: the socket, TLS once a CONNECT has been answered,
// and the bytes read ahead.
class Stream {
 public:
  // `timeout`: the socket's receive timeout as it is.
  explicit Stream(int fd, std::chrono::milliseconds timeout = {}) : fd_(fd), timeout_(timeout) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  int fd() const { return fd_; }
  bool secure() const { return ssl_ != nullptr; }

  bool start_tls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    if (!buf_.empty()) return false;  // bytes before the handshake: not a client we know
    bool ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  // TLS to an upstream, verified against the system's authorities (or the
  // tests' file) and the host name.
  bool connect_tls(const std::string& host, const std::string& ca_file) {
    static SSL_CTX* ctx = [] {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      return c;
    }();
    static std::once_flag paths;
    std::call_once(paths, [&] {
      if (!ca_file.empty()) SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
      else SSL_CTX_set_default_verify_paths(ctx);
    });
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    bool ok = SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
    ERR_clear_error();
    return ok;
  }

  // Bytes are waiting: in the TLS buffer or on the socket.
  bool buffered() const { return !buf_.empty() || (ssl_ && SSL_pending(ssl_) > 0); }

  enum class Ready { Got, None, Ended };
  // The bytes already on a plain socket, without waiting.
  Ready fill_ready() {
    char tmp[16384];
    long n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return Ready::Got;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Ready::None : Ready::Ended;
  }

  // More bytes into the buffer, waiting up to the receive timeout; false on
  // end, error or timeout.
  bool fill() {
    char tmp[16384];
    long n;
    if (ssl_) {
      n = SSL_read(ssl_, tmp, sizeof tmp);
      ERR_clear_error();
    } else {
      do n = ::recv(fd_, tmp, sizeof tmp, 0);
      while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  enum class Head { Ok, Ended, TooLong, Malformed, TimedOut };

  // Bytes are here or on their way: waits for more until `until`.
  bool wait_more(Deadline until) {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // the read that follows fails
    }
  }

  // One request head, up to and without the blank line, whole by `until`. A
  // line end other than CRLF, or a first line that is no request line, is
  // Malformed as soon as it arrives.
  Head read_head(std::string& head, Deadline until) {
    std::size_t checked = 0;  // bytes known to hold no bare CR or LF
    bool line_checked = false;
    for (;;) {
      // A few stray line ends between requests are allowed (RFC 9112, 2.2).
      while (buf_.starts_with("\r\n")) {
        buf_.erase(0, 2);
        checked = 0;
      }
      auto end = buf_.find("\r\n\r\n");
      std::size_t upto = std::min(end == std::string::npos ? buf_.size() : end + 2, HEAD_LIMIT + 2);
      for (std::size_t i = checked; i < upto; ++i) {
        if (buf_[i] == '\n' && (i == 0 || buf_[i - 1] != '\r')) return Head::Malformed;
        if (buf_[i] == '\r' && i + 1 < buf_.size() && buf_[i + 1] != '\n') return Head::Malformed;
      }
      checked = upto > 0 && buf_[upto - 1] == '\r' ? upto - 1 : upto;
      if (!line_checked) {
        if (auto eol = buf_.find("\r\n"); eol != std::string::npos) {
          if (!is_request_line(std::string_view(buf_).substr(0, eol))) return Head::Malformed;
          line_checked = true;
        }
      }
      if (end != std::string::npos) {
        if (end + 4 > HEAD_LIMIT) return Head::TooLong;
        head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        return Head::Ok;
      }
      if (buf_.size() > HEAD_LIMIT) return Head::TooLong;
      if (!ssl_) {
        // What is there already is read at once; a wait only for more.
        auto r = fill_ready();
        if (r == Ready::Got) continue;
        if (r == Ready::Ended) return Head::Ended;
        if (!wait_more(until)) return Head::TimedOut;
        if (!fill()) return Head::Ended;
        continue;
      }
      if (!wait_more(until)) return Head::TimedOut;
      // A TLS record may come in pieces: no read waits past the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      set_read_timeout(std::max(left, std::chrono::milliseconds(1)));
      if (!fill()) return SteadyClock::now() >= until ? Head::TimedOut : Head::Ended;
    }
  }

  bool has_bytes() const { return buffered(); }

  void set_read_timeout(std::chrono::milliseconds t) {
    if (t == timeout_) return;
    timeout_ = t;
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool read_exact(std::size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  std::optional<std::string> read_line() {
    for (;;) {
      if (auto end = buf_.find("\r\n"); end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (buf_.size() > HEAD_LIMIT || !fill()) return std::nullopt;
    }
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        ERR_clear_error();
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Pieces as one write: one segment where they fit, nothing copied on a
  // plain connection; one TLS record for small ones.
  bool write_parts(std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    if (ssl_) {
      if (total > (1 << 16)) {
        for (auto p : parts)
          if (!write(p)) return false;
        return true;
      }
      joined_.clear();
      for (auto p : parts) joined_ += p;
      return write(joined_);
    }
    return util::send_parts(fd_, parts).has_value();
  }

  // The client closed its side (or the socket broke).
  bool hung_up() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  std::string& pending() { return buf_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
  std::string joined_;  // small pieces of one TLS record
  std::chrono::milliseconds timeout_;
};

struct RequestHead {
  std::string method, target, version;
  HeaderList headers;
  std::optional<std::string> first(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (iequals(n, name)) return v;
    return std::nullopt;
  }
  bool has_token(std::string_view name, std::string_view token) const {
    for (const auto& [n, v] : headers) {
      if (!iequals(n, name)) continue;
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (iequals(part, token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return false;
  }
};

std::optional<RequestHead> parse_head(const std::string& text) {
  RequestHead h;
  std::size_t pos = text.find("\r\n");
  std::string_view line = std::string_view(text).substr(0, pos);
  if (!is_request_line(line)) return std::nullopt;
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.version = line.substr(sp2 + 1);
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    pos = text.find("\r\n", start);
    std::string_view field = std::string_view(text).substr(start, pos == std::string::npos ? pos : pos - start);
    auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;  // also folded lines
    std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
    if (!util::http::is_token(name)) return std::nullopt;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!util::http::is_field_value(value)) return std::nullopt;
    h.headers.emplace_back(std::string(name), std::string(value));
  }
  return h;
}

// Fields that belong to the hop between the webview and the proxy.
bool is_hop_header(std::string_view name) {
  static const char* names[] = {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
                                "te",         "trailer",    "transfer-encoding", "upgrade", "content-length",
                                "expect"};
  for (const char* n : names)
    if (iequals(name, n)) return true;
  return iequals(name, MAIN_DOCUMENT_HEADER);
}

const char* reason_phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

bool bodiless(const std::string& method, unsigned status) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The core's answer to one request, written to the connection as it comes,
// on the connection's own thread: the core runs the load there.
class ConnectionTask final : public SchemeTask {
 public:
  ConnectionTask(Stream& stream, std::string method, bool keep_alive, const std::atomic<bool>& stopping)
      : stream_(stream), method_(std::move(method)), keep_alive_(keep_alive), stopping_(stopping) {}

  // Whole, and the connection can take the next request.
  bool done() const { return state_ == State::Done; }

  void expect_length(std::size_t n) override {
    if (state_ == State::Waiting) length_ = n;
  }
  void respond_head(const std::string&, std::uint16_t status, const HeaderList& headers) override {
    if (state_ != State::Waiting) return;
    state_ = State::Head;
    status_ = status;
    headers_ = headers;
    no_body_ = bodiless(method_, status);
  }
  // Written at once: nothing is kept, so an owned chunk needs no other way.
  void data(std::string_view chunk) override {
    if ((state_ != State::Head && state_ != State::Body) || no_body_ || chunk.empty()) return;
    if (length_ && sent_ + chunk.size() > *length_) return broken();
    if (state_ == State::Head) head_text(std::nullopt);
    state_ = State::Body;
    sent_ += chunk.size();
    if (chunked_) out_ += fmt::format("{:x}\r\n", chunk.size());
    // The chunk goes out from where it is, with the head or its framing.
    if (!stream_.write_parts({out_, chunk, chunked_ ? "\r\n" : ""})) return broken();
    out_.clear();
  }
  void finish() override {
    if (state_ == State::Waiting) return broken();
    if (state_ == State::Broken || state_ == State::Done) return;
    if (state_ == State::Head) {
      // A length was announced and nothing came.
      if (length_ && *length_ != 0 && !no_body_) return broken();
      head_text(std::size_t{0});
    } else if (chunked_) {
      out_ += "0\r\n\r\n";
    } else if (length_ && sent_ != *length_) {
      return broken();
    }
    if (!stream_.write(out_)) return broken();
    out_.clear();
    state_ = State::Done;
  }
  void fail_offline() override {
    if (state_ != State::Done) state_ = State::Broken;
  }

  // Looked at while the load waits for the upstream, at most every 25 ms.
  bool abandoned() override {
    if (state_ == State::Broken || stopping_) return true;
    auto now = SteadyClock::now();
    if (now - looked_ < std::chrono::milliseconds(25)) return false;
    looked_ = now;
    return stream_.hung_up();
  }

  // The webview follows the redirect itself, with its own origin checks, and
  // stores the cookies it sets.
  void redirect(const RedirectAnnouncement& r, std::function<void(RedirectDecision)> decide) override {
    HeaderList headers;
    for (const auto& [n, v] : r.headers)
      if (!iequals(n, "content-encoding") && !is_hop_header(n)) headers.emplace_back(n, v);
    respond_head(r.previous_url, r.status, headers);
    finish();
    stop_url_scheme_task(this);
    decide({RedirectDecision::Kind::Stopped, {}});
  }

 private:
  enum class State { Waiting, Head, Body, Done, Broken };

  // The head goes out with the first bytes of the body, or with the end of an
  // answer that has none. `whole`: the length of an answer that ended.
  void head_text(std::optional<std::size_t> whole) {
    out_ += fmt::format("HTTP/1.1 {} {}\r\n", status_, reason_phrase(status_));
    for (const auto& [n, v] : headers_)
      if (!is_hop_header(n)) out_ += n + ": " + v + "\r\n";
    if (no_body_) {
      if (status_ >= 200 && method_ != "HEAD") out_ += "Content-Length: 0\r\n";
    } else if (auto n = length_ ? length_ : whole) {
      out_ += fmt::format("Content-Length: {}\r\n", *n);
      length_ = n;
    } else {
      chunked_ = true;
      out_ += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    HeaderList().swap(headers_);
  }

  // The webview went away, or the answer cannot go on: the load stops and
  // the connection is reset.
  void broken() {
    state_ = State::Broken;
    stop_url_scheme_task(this);
  }

  Stream& stream_;
  const std::string method_;
  const bool keep_alive_;
  const std::atomic<bool>& stopping_;
  State state_ = State::Waiting;
  std::uint16_t status_ = 0;
  HeaderList headers_;
  bool no_body_ = false, chunked_ = false;
  std::optional<std::size_t> length_;
  std::size_t sent_ = 0;
  std::string out_;
  Deadline looked_ = SteadyClock::now();  // the first look after 25 ms
};

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Closes with a reset, so the webview sees a network error, not an answer
// that ended early.
void abort_connection(tcp::socket& s) {
  std::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// The address without "user:password@": never sent, never turned into an
// Authorization field by the client.
std::string without_userinfo(const std::string& target, const context::UrlView& v) {
  auto at = v.authority.rfind('@');
  if (at == std::string_view::npos) return target;
  std::size_t start = static_cast<std::size_t>(v.authority.data() - target.data());
  return target.substr(0, start) + target.substr(start + at + 1);
}

std::string simple_answer(unsigned status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason_phrase(status));
}

}  // namespace

struct EditorProxy::Impl : std::enable_shared_from_this<EditorProxy::Impl> {
  ProxyOptions opts;
  CertificateAuthority* ca = nullptr;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> live{0};  // connections being served
  // Processes accepted before, looked at first: a load of the network
  // process never waits behind the look-ups for strangers.
  std::mutex known_mu;
  std::vector<pid_t> known;
  // Connections whose peer is looked for among every process of this
  // program, one after the other.
  struct Waiting {
    std::shared_ptr<tcp::socket> socket;
    SocketEntry entry;
    Deadline accepted;
  };
  std::mutex lane_mu;
  std::condition_variable lane_cv;
  std::deque<Waiting> lane;
  bool lane_started = false;
  static constexpr std::size_t LANE_LIMIT = 1024;
  // Accepted connections for the threads that wait for one: a thread is
  // made only when none waits (making one takes longer than a look at /proc).
  std::mutex idle_mu;
  std::condition_variable idle_cv;
  std::deque<std::pair<std::shared_ptr<tcp::socket>, Deadline>> handed;
  std::size_t idle_threads = 0;

  // The peer is checked before anything of it is read: a refused one costs a
  // look at /proc and holds nothing.
  void accept_loop() {
    // An editor on https starts with a CONNECT: its keys are made before it comes.
    if (opts.early_keys) (void)ca->authority_pem();
    for (;;) {
      std::error_code ec;
      auto s = std::make_shared<tcp::socket>(io);
      // accept4: the connection is close-on-exec from its start (Asio's accept is not).
      int c = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) {
        if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
        continue;
      }
      s->assign(tcp::v4(), c, ec);
      if (ec) {
        ::close(c);
        continue;
      }
      auto accepted = SteadyClock::now();
      auto entry = socket_of(*s);
      if (!entry) {
        refuse(*s, "not a connection of this user");
        continue;
      }
      std::vector<pid_t> before;
      {
        std::lock_guard l(known_mu);
        before = known;
      }
      if (auto peer = process_holding(*entry, before)) {
        decide(s, *peer, accepted);
        continue;
      }
      std::unique_lock l(lane_mu);
      if (lane.size() >= LANE_LIMIT) {
        l.unlock();
        refuse(*s, "too many connections waiting");
        continue;
      }
      lane.push_back({s, *entry, accepted});
      if (!lane_started) {
        // Without a thread the lane waits for the next connection to start it.
        lane_started = platform::spawn_detached([self = shared_from_this()] { self->look_up_lane(); });
      }
      l.unlock();
      lane_cv.notify_one();
    }
  }

  void look_up_lane() {
    for (;;) {
      Waiting w;
      {
        std::unique_lock l(lane_mu);
        lane_cv.wait(l, [&] { return stopping || !lane.empty(); });
        if (stopping) return;
        w = std::move(lane.front());
        lane.pop_front();
      }
      auto peer = process_holding(w.entry, own_processes());
      if (!peer || (peer->pid != ::getpid() && peer->parent != ::getpid())) {
        refuse(*w.socket, "no process of this program");
        continue;
      }
      decide(w.socket, *peer, w.accepted);
    }
  }

  // The loopback socket of a peer of this user.
  static std::optional<SocketEntry> socket_of(tcp::socket& s) {
    std::error_code ec;
    auto local = s.local_endpoint(ec);
    auto remote = s.remote_endpoint(ec);
    if (ec || !remote.address().is_loopback()) return std::nullopt;
    auto entry = loopback_socket(remote.address().to_string(), remote.port(), local.address().to_string(), local.port());
    if (!entry || entry->uid != ::getuid()) return std::nullopt;
    return entry;
  }

  static void refuse(tcp::socket& s, std::string_view why) {
    util::log_https_fmt("proxy: connection refused (not the editor's network process: {})", why);
    abort_connection(s);
  }

  void decide(const std::shared_ptr<tcp::socket>& s, const PeerProcess& peer, Deadline accepted) {
    if (!(opts.accept_peer ? opts.accept_peer(peer) : is_own_network_process(peer, opts.network_process))) {
      refuse(*s, fmt::format("{} {}", peer.name, peer.pid));
      return;
    }
    {
      std::lock_guard l(known_mu);
      if (std::find(known.begin(), known.end(), peer.pid) == known.end()) {
        // A few are enough: the network process, and the one after a restart.
        if (known.size() >= 4) known.erase(known.begin());
        known.push_back(peer.pid);
      }
    }
    if (live.load() >= opts.max_connections) {
      util::log_https_fmt("proxy: connection refused ({} served already)", opts.max_connections);
      abort_connection(*s);
      return;
    }
    ++live;
    {
      std::lock_guard l(idle_mu);
      if (idle_threads > handed.size()) {
        handed.emplace_back(s, accepted);
        idle_cv.notify_one();
        return;
      }
    }
    // Without a thread the connection closes unserved.
    if (!platform::spawn_detached([self = shared_from_this(), accepted, s]() mutable { self->serve_in_turn(std::move(s), accepted); }))
      --live;
  }

  // Serves the connection, then the ones handed to it while it waits.
  void serve_in_turn(std::shared_ptr<tcp::socket> s, Deadline accepted) {
    for (;;) {
      {
        struct Leave {
          std::atomic<std::size_t>& live;
          ~Leave() { --live; }
        } leave{live};
        serve(*s, accepted);
        s.reset();
      }
      std::unique_lock l(idle_mu);
      ++idle_threads;
      bool got = idle_cv.wait_for(l, THREAD_WAIT, [&] { return stopping || !handed.empty(); });
      --idle_threads;
      if (!got) return;
      if (stopping) {
        // Closed unserved, as when the proxy stopped before their thread came.
        for (std::size_t n = handed.size(); n > 0; --n) --live;
        handed.clear();
        return;
      }
      std::tie(s, accepted) = std::move(handed.front());
      handed.pop_front();
    }
  }

  void serve(tcp::socket& s, Deadline accepted) {
    std::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    int fd = s.native_handle();
    set_timeout(fd, IDLE_SECONDS);
    Stream stream(fd, std::chrono::seconds(IDLE_SECONDS));
    std::string authority;  // of the tunnel, once CONNECT was answered
    // The first head is due from the start of the connection, a later one
    // from its first byte: a kept-alive connection may sit idle in between.
    Deadline due = accepted + opts.head_deadline;
    for (bool first = true;; first = false) {
      if (!first) {
        // A plain connection waits for the next request in its read (the
        // socket's receive timeout is the idle time), TLS in a poll.
        if (!stream.has_bytes() &&
            !(stream.secure() ? stream.wait_more(SteadyClock::now() + std::chrono::seconds(IDLE_SECONDS))
                              : stream.fill()))
          break;
        due = SteadyClock::now() + opts.head_deadline;
      }
      std::string text;
      auto got = stream.read_head(text, due);
      stream.set_read_timeout(std::chrono::seconds(IDLE_SECONDS));
      if (got != Stream::Head::Ok) {
        if (got == Stream::Head::TooLong) stream.write(simple_answer(431));
        if (got == Stream::Head::Malformed) stream.write(simple_answer(400));
        if (got == Stream::Head::TimedOut) stream.write(simple_answer(408));
        break;
      }
      auto head = parse_head(text);
      if (!head) {
        stream.write(simple_answer(400));
        break;
      }
      if (head->method == "CONNECT") {
        if (stream.secure() || !open_tunnel(stream, *head, authority, due)) break;
        continue;
      }
      auto result = exchange(stream, *head, authority);
      if (result == Outcome::Abort) {
        abort_connection(s);
        return;
      }
      if (result == Outcome::Close) break;
    }
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  // "host:port" of a CONNECT: a name or a bracketed IPv6 literal.
  static std::optional<std::pair<std::string, std::uint16_t>> split_authority(const std::string& t) {
    auto colon = t.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = util::ascii_lower(t.substr(0, colon)), port_text = t.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    bool bracketed = host.front() == '[';
    if (bracketed && host.back() != ']') return std::nullopt;
    for (char c : bracketed ? host.substr(1, host.size() - 2) : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                (bracketed && c == ':');
      if (!ok) return std::nullopt;
    }
    return std::pair{host, static_cast<std::uint16_t>(port)};
  }

  bool open_tunnel(Stream& stream, const RequestHead& head, std::string& authority, Deadline due) {
    auto target = split_authority(head.target);
    if (!target) {
      stream.write(simple_answer(400));
      return false;
    }
    auto [host, port] = *target;
    std::string cert_host = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    auto leaf = ca->leaf_for(cert_host);
    if (!leaf) {
      util::logf("[https] {}", leaf.error());
      stream.write(simple_answer(502));
      return false;
    }
    // The context must accept the leaf before the webview sees it.
    if (opts.allow_certificate) {
      auto allowed = platform::run_on_main<bool>(
          opts.main, false,
          [this, cert_host, pem = leaf->pem] {
            opts.allow_certificate(cert_host, pem);
            return true;
          },
          std::chrono::seconds(30));
      if (!allowed) return false;
    }
    if (!stream.write("HTTP/1.1 200 Connection Established\r\n\r\n")) return false;
    // The handshake is part of the head's time.
    stream.set_read_timeout(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(due - SteadyClock::now()),
                                     std::chrono::milliseconds(1)));
    bool secured = stream.start_tls(leaf->server);
    stream.set_read_timeout(std::chrono::seconds(IDLE_SECONDS));
    if (!secured) {
      util::log_https_fmt("proxy: TLS handshake for {} failed", host);
      return false;
    }
    authority = port == 443 ? host : fmt::format("{}:{}", host, port);
    return true;
  }

  enum class Outcome { KeepAlive, Close, Abort };

  std::optional<std::string> read_body(Stream& stream, const RequestHead& head, unsigned& refusal) {
    std::string body;
    if (head.has_token("transfer-encoding", "chunked")) {
      for (;;) {
        auto line = stream.read_line();
        if (!line) return std::nullopt;
        std::size_t size = 0, i = 0;
        for (; i < line->size(); ++i) {
          int d = util::hex_digit_value((*line)[i]);
          if (d < 0) break;
          size = size * 16 + static_cast<std::size_t>(d);
          if (size > BODY_LIMIT) break;
        }
        if (i == 0 || size > BODY_LIMIT || body.size() + size > BODY_LIMIT) {
          refusal = size > BODY_LIMIT || body.size() + size > BODY_LIMIT ? 413 : 400;
          return std::nullopt;
        }
        if (size == 0) {
          // Trailer fields, up to the blank line.
          for (;;) {
            auto t = stream.read_line();
            if (!t) return std::nullopt;
            if (t->empty()) return body;
          }
        }
        std::string crlf;
        if (!stream.read_exact(size, body) || !stream.read_exact(2, crlf) || crlf != "\r\n") {
          refusal = 400;
          return std::nullopt;
        }
      }
    }
    if (head.first("transfer-encoding")) {
      refusal = 501;
      return std::nullopt;
    }
    if (auto len = head.first("content-length")) {
      if (len->empty() || len->size() > 12 || len->find_first_not_of("0123456789") != std::string::npos) {
        refusal = 400;
        return std::nullopt;
      }
      std::size_t n = std::stoull(*len);
      if (n > BODY_LIMIT) {
        refusal = 413;
        return std::nullopt;
      }
      if (!stream.read_exact(n, body)) return std::nullopt;
    }
    return body;
  }

  Outcome exchange(Stream& stream, const RequestHead& head, const std::string& authority) {
    std::string url;
    if (!authority.empty()) {
      if (head.target.front() != '/') {
        stream.write(simple_answer(400));
        return Outcome::Close;
      }
      url = "https://" + authority + head.target;
    } else {
      // Only absolute http addresses: anything else did not come from the
      // webview's proxy settings.
      auto parsed = context::parse_url_view(head.target);
      if (!parsed || !iequals(parsed->scheme, "http") || parsed->host.empty()) {
        stream.write(simple_answer(400));
        return Outcome::Close;
      }
      url = without_userinfo(head.target, *parsed);
    }
    if (head.has_token("connection", "upgrade") && head.first("upgrade")) {
      tunnel_upgrade(stream, head, url);
      return Outcome::Close;
    }
    if (head.has_token("expect", "100-continue") && (head.first("content-length") || head.first("transfer-encoding")))
      if (!stream.write("HTTP/1.1 100 Continue\r\n\r\n")) return Outcome::Close;
    unsigned refusal = 0;
    auto body = read_body(stream, head, refusal);
    if (!body) {
      if (refusal) stream.write(simple_answer(refusal));
      return Outcome::Close;
    }
    HeaderList headers;
    std::optional<std::string> main_document;
    for (const auto& [n, v] : head.headers) {
      if (iequals(n, MAIN_DOCUMENT_HEADER)) {
        if (!v.empty()) main_document = v;
        continue;
      }
      if (!is_hop_header(n)) headers.emplace_back(n, v);
    }
    bool keep_alive = head.version == "HTTP/1.1" ? !head.has_token("connection", "close")
                                                : head.has_token("connection", "keep-alive");
    HookRequest request = make_hook_request(url, head.method, std::move(headers), std::move(*body), main_document);

    auto task = std::make_shared<ConnectionTask>(stream, head.method, keep_alive, stopping);
    MainQueue here = [](std::function<void()> fn) {
      fn();
      return true;
    };
    run_url_scheme_task(here, task, std::move(request));
    if (!task->done()) return Outcome::Abort;
    return keep_alive ? Outcome::KeepAlive : Outcome::Close;
  }

  // An upgrade (WebSocket) goes to the upstream as it came, then bytes are
  // relayed both ways until either side closes.
  void tunnel_upgrade(Stream& client, const RequestHead& head, const std::string& url) {
    auto parsed = context::parse_url(url);
    if (!parsed || parsed->host.empty()) return;
    bool secure = context::iequals(parsed->scheme, "https");
    std::string host = parsed->host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string port = std::to_string(parsed->port ? parsed->port : (secure ? 443 : 80));
    std::error_code ec;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(host, port, ec);
    tcp::socket up(io);
    if (!ec) {
      ec = asio::error::host_not_found;
      for (const auto& entry : found) {
        const auto& ep = entry.endpoint();
        std::error_code step;
        up.close(step);
        int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        up.assign(ep.protocol(), fd, step);
        if (step) {
          ::close(fd);
          continue;
        }
        up.connect(ep, ec);
        if (!ec) break;
      }
    }
    if (ec) {
      client.write(simple_answer(502));
      return;
    }
    up.set_option(tcp::no_delay(true), ec);
    set_timeout(up.native_handle(), IDLE_SECONDS);
    Stream upstream(up.native_handle(), std::chrono::seconds(IDLE_SECONDS));
    const char* ca = ZANFO_TEST_ENV("ZANFO_TEST_CA_FILE");
    if (secure && !upstream.connect_tls(host, ca ? ca : opts.ca_file)) {
      util::log_https_fmt("proxy: upstream TLS for {} refused", host);
      client.write(simple_answer(502));
      return;
    }
    std::string target = parsed->path.empty() ? "/" : parsed->path;
    if (!parsed->query.empty()) target += "?" + parsed->query;
    std::string out = head.method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [n, v] : head.headers)
      if (!iequals(n, MAIN_DOCUMENT_HEADER) && !iequals(n, "proxy-connection") && !iequals(n, "proxy-authorization"))
        out += n + ": " + v + "\r\n";
    out += "\r\n";
    if (!upstream.write(out)) return;
    relay(client, upstream);
    std::error_code ignored;
    up.shutdown(tcp::socket::shutdown_both, ignored);
  }

  static void relay(Stream& a, Stream& b) {
    for (;;) {
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        if (!from->pending().empty()) {
          if (!to->write(from->pending())) return;
          from->pending().clear();
        }
      }
      pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
      bool ready_a = a.buffered(), ready_b = b.buffered();
      if (!ready_a && !ready_b) {
        int n = ::poll(p, 2, IDLE_SECONDS * 1000);
        if (n <= 0) return;
        ready_a = p[0].revents != 0;
        ready_b = p[1].revents != 0;
      }
      if (ready_a && !a.fill()) return;
      if (ready_b && !b.fill()) return;
    }
  }
};

std::expected<std::shared_ptr<EditorProxy>, std::string> EditorProxy::start(ProxyOptions opts) {
  std::shared_ptr<EditorProxy> proxy(new EditorProxy);
  // The keys are made off the main thread: at the first CONNECT, or early.
  proxy->ca_ = CertificateAuthority::deferred();
  proxy->impl_ = std::make_shared<Impl>();
  proxy->impl_->opts = std::move(opts);
  proxy->impl_->ca = proxy->ca_.get();
  std::error_code ec;
  auto& acc = proxy->impl_->acceptor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  // Opened here close-on-exec: no web process or program we start holds it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected("editor proxy: " + util::os_error_text(errno));
  acc.assign(ep.protocol(), listener, ec);
  if (ec) ::close(listener);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("editor proxy: " + ec.message());
  proxy->port_ = acc.local_endpoint().port();
  if (!platform::spawn_detached([impl = proxy->impl_] { impl->accept_loop(); }))
    return std::unexpected(std::string("editor proxy: no thread to accept connections"));
  return proxy;
}

EditorProxy::~EditorProxy() { stop(); }

std::string EditorProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void EditorProxy::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  {
    std::lock_guard l(impl_->lane_mu);
  }
  impl_->lane_cv.notify_all();
  {
    std::lock_guard l(impl_->idle_mu);
  }
  impl_->idle_cv.notify_all();
  // Wakes the blocking accept.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace zanfo::native::https
