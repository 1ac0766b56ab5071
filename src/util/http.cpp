#include "util/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <array>
#include <mutex>
#include <optional>
#include <type_traits>

#include "util/text.h"

namespace zanfo::util::http {

namespace {

// libcurl is loaded when first needed, in a scope of its own: a program that
// makes no request does not map its two dozen libraries, and the toolkit's
// libraries, loaded later, do not search them for each of their symbols.
constexpr const char* LIBCURL = "libcurl.so.4";

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

std::expected<Curl, std::string> open_curl() {
  // Never closed: handles and threads of the library live to the end.
  void* so = ::dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!so) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : LIBCURL));
  }
  Curl c{};
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(so, name));
    if (!fn) missing = name;
  };
  bind(c.global_init, "curl_global_init");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_perform, "curl_easy_perform");
  bind(c.easy_reset, "curl_easy_reset");
  bind(c.easy_cleanup, "curl_easy_cleanup");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.share_init, "curl_share_init");
  bind(c.share_setopt, "curl_share_setopt");
  bind(c.share_cleanup, "curl_share_cleanup");
  bind(c.slist_append, "curl_slist_append");
  bind(c.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) return std::unexpected(std::string(LIBCURL) + " has no " + missing);
  c.global_init(CURL_GLOBAL_DEFAULT);
  return c;
}

const std::expected<Curl, std::string>& library() {
  static const std::expected<Curl, std::string> lib = open_curl();
  return lib;
}

// Only where library() answered the library.
const Curl& api() { return *library(); }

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
    if (api().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) head.url = eff;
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

  // curl hands what one read brought in pieces of CURL_MAX_WRITE_SIZE: a
  // whole piece is kept until the read's last (shorter) piece, or until curl
  // goes back to waiting, and the read goes on as one chunk.
  std::string gathered;

  bool hand_on(std::string_view chunk) {
    if (handlers->on_data && !handlers->on_data(chunk)) {
      stopped = true;
      return false;
    }
    return true;
  }
  bool flush() {
    if (gathered.empty()) return true;
    bool ok = hand_on(gathered);
    gathered.clear();
    return ok;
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

// Bodies come in chunks of what arrived, up to this much.
constexpr long BUFFER_SIZE = 64L * 1024;

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t->deliver_head()) return 0;
  if (t->should_stop()) return 0;
  std::string_view piece(data, len);
  if (len == CURL_MAX_WRITE_SIZE) {
    if (t->gathered.empty()) t->gathered.reserve(BUFFER_SIZE);
    t->gathered.append(piece);
    if (t->gathered.size() >= static_cast<std::size_t>(BUFFER_SIZE) && !t->flush()) return 0;
    return len;
  }
  if (t->gathered.empty()) return t->hand_on(piece) ? len : 0;
  t->gathered.append(piece);
  return t->flush() ? len : 0;
}

// Called as curl goes back to waiting: nothing that arrived is held over.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->should_stop()) return 1;
  return t->flush() ? 0 : 1;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { api().slist_free_all(l); }
};

}  // namespace

std::expected<void, std::string> init_library() {
  if (const auto& lib = library(); !lib) return std::unexpected(lib.error());
  return {};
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
  std::once_flag once;
  std::optional<std::string> failure;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;
  static constexpr std::size_t IDLE_LIMIT = 16;

  // The library and the share, made by the first call.
  std::expected<void, std::string> ready() {
    std::call_once(once, [this] {
      if (auto lib = init_library(); !lib) {
        failure = lib.error();
        return;
      }
      CURLSH* sh = api().share_init();
      if (!sh) {
        failure = "curl_share_init failed";
        return;
      }
      api().share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
      api().share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      api().share_setopt(sh, CURLSHOPT_USERDATA, this);
      api().share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      api().share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      api().share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      share = sh;
    });
    if (failure) return std::unexpected(*failure);
    return {};
  }

  CURL* take() {
    {
      std::lock_guard l(idle_mu);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return api().easy_init();
  }
  void give(CURL* e) {
    api().easy_reset(e);
    {
      std::lock_guard l(idle_mu);
      if (idle.size() < IDLE_LIMIT) {
        idle.push_back(e);
        return;
      }
    }
    api().easy_cleanup(e);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Shared() {
    for (CURL* e : idle) api().easy_cleanup(e);
    if (share) api().share_cleanup(share);
  }
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)), shared_(std::make_unique<Shared>()) {}

Client::~Client() = default;

std::expected<std::shared_ptr<Client>, std::string> Client::create(ClientOptions opts) {
  // The library is not needed yet: the first call loads it.
  return std::shared_ptr<Client>(new Client(std::move(opts)));
}

std::expected<void, Error> Client::send(const Request& req, const Handlers& handlers) const {
  if (!is_token(req.method)) return std::unexpected(Error{Failure::Refused, "invalid method"});
  if (auto ok = shared_->ready(); !ok) return std::unexpected(Error{Failure::Refused, ok.error()});
  bool has_accept = false;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* n = api().slist_append(list.get(), line.c_str());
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

  api().easy_setopt(e, CURLOPT_SHARE, shared_->share);
  // The shared pool keeps this many connections; with curl's default (5)
  // each answer past the fifth connection in use closed one, and the next
  // request connected anew.
  api().easy_setopt(e, CURLOPT_MAXCONNECTS, 64L);
  api().easy_setopt(e, CURLOPT_BUFFERSIZE, BUFFER_SIZE);
  api().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  api().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  api().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, opts_.https_redirects_only ? "https" : "http,https");
  api().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  api().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  api().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  if (opts_.timeout.count() > 0) api().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  if (opts_.max_redirects > 0) {
    api().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    api().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts_.max_redirects));
  }
  if (!opts_.ca_file.empty()) api().easy_setopt(e, CURLOPT_CAINFO, opts_.ca_file.c_str());
  if (req.method == "HEAD") {
    api().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    api().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty()) {
    api().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  api().easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  api().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  api().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  api().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  api().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  api().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  api().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  api().easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  if (t.should_stop()) return std::unexpected(Error{Failure::Stopped, "stopped"});
  CURLcode rc = api().easy_perform(e);
  if (!t.stopped && !t.gathered.empty() && !t.should_stop()) {
    // The body's end, or what came before it broke off.
    if (!t.flush() && rc == CURLE_OK) return std::unexpected(Error{Failure::Stopped, "stopped"});
  }
  if (rc == CURLE_OK) {
    // A response without body, or a redirect curl did not follow.
    if (!t.deliver_head()) return std::unexpected(Error{Failure::Stopped, "stopped"});
    return {};
  }
  if (t.stopped) return std::unexpected(Error{Failure::Stopped, "stopped"});
  std::string text = api().easy_strerror(rc);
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
