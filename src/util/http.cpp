#include "util/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <mutex>

#include "util/text.h"

namespace zanfo::util::http {

namespace {

// Connections are close-on-exec from their start: no child we or the
// toolkit start holds one.
curl_socket_t open_cloexec_socket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// What one transfer collects while curl runs it.
struct Transfer {
  const Handlers* handlers = nullptr;
  const ClientOptions* opts = nullptr;
  Head head;
  bool in_block = false;  // a status line was seen and its block has not ended
  bool head_sent = false;
  bool stopped = false;
  CURL* easy = nullptr;

  bool is_followed_redirect() const {
    if (opts->max_redirects <= 0) return false;
    if (head.status < 300 || head.status > 399) return false;
    return head.first("location").has_value();
  }

  bool deliver_head() {
    if (head_sent) return true;
    head_sent = true;
    char* eff = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) head.url = eff;
    if (handlers->on_head && !handlers->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }

  bool should_stop() {
    if (handlers->stop && handlers->stop()) stopped = true;
    return stopped;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response: a 1xx, a redirect being followed, or the final one.
    t->head.headers.clear();
    t->head.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      std::size_t i = sp + 1, digits = 0;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits)
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      if (digits == 3) t->head.status = static_cast<std::uint16_t>(code);
    }
    t->in_block = true;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->in_block && t->head.status >= 200 && !t->is_followed_redirect()) {
      t->in_block = false;
      if (!t->deliver_head()) return 0;
    }
    t->in_block = false;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->head.headers.emplace_back(ascii_lower(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t->deliver_head()) return 0;
  if (t->should_stop()) return 0;
  if (t->handlers->on_data && !t->handlers->on_data(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->should_stop() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::vector<std::string> Head::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == name) out.push_back(v);
  return out;
}

std::optional<std::string> Head::first(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_field_value(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// Connections, DNS answers and TLS sessions, shared by every call; and the
// handles of ended calls, kept for the next ones with their buffers.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;
  static constexpr std::size_t IDLE_LIMIT = 16;

  CURL* take() {
    {
      std::lock_guard l(idle_mu);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard l(idle_mu);
      if (idle.size() < IDLE_LIMIT) {
        idle.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Shared() {
    for (CURL* e : idle) curl_easy_cleanup(e);
    if (share) curl_share_cleanup(share);
  }
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)), shared_(std::make_unique<Shared>()) {}

Client::~Client() = default;

std::expected<std::shared_ptr<Client>, std::string> Client::create(ClientOptions opts) {
  init_library();
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  CURLSH* sh = curl_share_init();
  if (!sh) return std::unexpected("curl_share_init failed");
  c->shared_->share = sh;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, c->shared_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return c;
}

std::expected<void, Error> Client::send(const Request& req, const Handlers& handlers) const {
  if (!is_token(req.method)) return std::unexpected(Error{Failure::Refused, "invalid method"});
  bool has_accept = false;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(list.get(), line.c_str());
    if (n) {
      (void)list.release();
      list.reset(n);
    }
    return n != nullptr;
  };
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name) || !is_field_value(value))
      return std::unexpected(Error{Failure::Refused, "invalid header field: " + to_utf8_lossy(name)});
    if (ascii_lower(name) == "accept") has_accept = true;
    // "Name;" is curl's way of sending a field with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected(Error{Failure::Refused, "out of memory"});
  }
  // Only what the caller gives: no default Accept, no Expect: 100-continue.
  if (!has_accept) add("Accept:");
  add("Expect:");

  struct Handle {
    Shared& shared;
    CURL* e;
    ~Handle() {
      if (e) shared.give(e);
    }
  } easy{*shared_, shared_->take()};
  if (!easy.e) return std::unexpected(Error{Failure::Refused, "curl_easy_init failed"});
  CURL* e = easy.e;
  Transfer t;
  t.handlers = &handlers;
  t.opts = &opts_;
  t.easy = e;

  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  // The shared pool keeps this many connections; with curl's default (5)
  // each answer past the fifth connection in use closed one, and the next
  // request connected anew.
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 64L);
  // Bodies come in chunks of what arrived, up to this much.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  if (opts_.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  if (opts_.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts_.max_redirects));
  }
  if (!opts_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.ca_file.c_str());
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  if (t.should_stop()) return std::unexpected(Error{Failure::Stopped, "stopped"});
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) {
    // A response without body, or a redirect curl did not follow.
    if (!t.deliver_head()) return std::unexpected(Error{Failure::Stopped, "stopped"});
    return {};
  }
  if (t.stopped) return std::unexpected(Error{Failure::Stopped, "stopped"});
  std::string text = curl_easy_strerror(rc);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return std::unexpected(Error{Failure::Refused, text});
  return std::unexpected(Error{t.head_sent ? Failure::Body : Failure::Network, text});
}

std::expected<Response, Error> Client::fetch(const Request& req, std::size_t limit, std::function<bool()> stop) const {
  Response out;
  bool too_large = false;
  Handlers h;
  h.on_head = [&](const Head& head) {
    out.head = head;
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    if (out.body.size() + chunk.size() > limit) {
      too_large = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  h.stop = std::move(stop);
  auto r = send(req, h);
  if (too_large) return std::unexpected(Error{Failure::TooLarge, "body too large"});
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace zanfo::util::http
