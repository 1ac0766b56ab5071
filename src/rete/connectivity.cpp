/*
 * Probes the editor's address over TCP, keeps the last known state, and moves windows between the
 * editor and the unreachable page. A background check goes from spawn_connectivity_check through
 * connectivity_update to is_editor_reachable, which runs a Probe on the async runtime and blocks
 * its caller until the answer. connectivity_update stores the result in CONNECTIVITY, and the
 * watchdog reads it to repeat checks while offline. is_editor_reachable itself leaves CONNECTIVITY
 * alone, so a caller that needs the state updated must also start a check.
 */
#include "rete/connectivity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "context/url.h"
#include "editor_cache/store.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "rete/editor_address.h"
#include "util/json.h"

namespace zanfo::rete {

LastProbe LAST_PROBE;
ConnectivityState CONNECTIVITY;
std::atomic<bool> CONNECTIVITY_CHECK_RUNNING{false};

// Port 0 counts as having no port. A host such as [::1] comes back as ::1.
std::optional<std::pair<std::string, std::string>> url_host_port(const std::string& url) {
  auto u = context::parse_url(url);
  if (!u || u->host.empty() || u->port == 0) return std::nullopt;
  std::string host = u->host;
  // The resolver takes an IPv6 address without its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, std::to_string(u->port));
}

namespace {

// Only the variable's presence counts, so an empty value turns the test mode on too.
bool offline_test() { return std::getenv("ZANFO_OFFLINE_TEST") != nullptr; }

void note_reachable() {
  std::lock_guard l(LAST_PROBE.mu);
  LAST_PROBE.at = std::chrono::steady_clock::now();
}

// One probe on the runtime: every handler runs on its strand.
struct Probe : std::enable_shared_from_this<Probe> {
  // The resolver, the timer and the sockets are all bound to the strand, so their handlers never
  // overlap and the fields below need no lock. The strand must stay declared first, since the
  // other two are built from it.
  explicit Probe(asio::io_context& io) : strand(asio::make_strand(io)), resolver(strand), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer timer;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
  // Connection attempts that have not answered yet.
  std::size_t pending = 0;
  bool done = false;
  std::promise<bool> result;

  // The done flag keeps the promise from being set twice, which would throw. Cancelling and
  // closing makes the outstanding handlers return early; each drops its reference to the probe,
  // and the last one frees it.
  void finish(bool ok) {
    if (done) return;
    done = true;
    result.set_value(ok);
    std::error_code ec;
    timer.cancel();
    resolver.cancel();
    for (auto& s : sockets) s->close(ec);
  }

  // Must run on the strand, on a probe owned by a shared_ptr. The handlers hold `self`, so the
  // probe outlives a caller that has stopped waiting.
  void start(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
    auto self = shared_from_this();
    timer.expires_at(deadline);
    timer.async_wait([self](const std::error_code& ec) {
      // A cancelled timer arrives here with an error; only a real expiry ends the probe as
      // unreachable.
      if (!ec) self->finish(false);
    });
    resolver.async_resolve(host, port, [self](const std::error_code& ec, asio::ip::tcp::resolver::results_type res) {
      if (self->done) return;
      if (ec || res.empty()) return self->finish(false);
      for (const auto& entry : res) {
        auto sock = std::make_unique<asio::ip::tcp::socket>(self->strand);
        // Opened close-on-exec here: Asio's own open does not set it.
        const auto protocol = entry.endpoint().protocol();
        int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        std::error_code assigned;
        // After a successful assign the socket owns fd; after a failed one it must be closed by
        // hand. Either failure leaves the socket unopened, and async_connect then opens it itself.
        if (fd >= 0) sock->assign(protocol, fd, assigned);
        if (fd >= 0 && assigned) ::close(fd);
        // Stays valid after the move: the vector owns the pointer, and its growth does not move
        // the socket.
        auto* raw = sock.get();
        self->sockets.push_back(std::move(sock));
        // No connect handler can run before this loop ends, because both are on the strand. With
        // two addresses the count reaches 2 first; one refusal leaves 1, and the second brings it
        // to 0 and answers false.
        ++self->pending;
        raw->async_connect(entry.endpoint(), [self, raw](const std::error_code& cec) {
          if (self->done) return;
          if (!cec) {
            std::error_code ignored;
            raw->close(ignored);
            return self->finish(true);
          }
          if (--self->pending == 0) self->finish(false);
        });
      }
    });
  }
};

void push_to_editor_windows(platform::Application& app, const Connectivity& c) {
  std::string script = connectivity_push_script(c);
  for (const auto& e : editor_windows(app))
    if (auto w = app.get_window(e.label)) w->eval(script);
}

// The scheme is not compared, only host and path.
bool on_unreachable_page(const std::string& url) {
  auto u = context::parse_url(url);
  return u && u->host == "localhost" && u->path == "/non-raggiungibile";
}

}  // namespace

bool is_editor_reachable(std::chrono::milliseconds limit) {
  if (offline_test()) return false;
  auto hp = url_host_port(EDITOR_URL());
  if (!hp) {
    note_reachable();
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto probe = std::make_shared<Probe>(platform::runtime().io());
  auto answer = probe->result.get_future();
  // Posted so that start runs on the strand like the handlers. The calling thread then blocks, so
  // it must not be one the runtime needs to run the probe.
  asio::post(probe->strand, [probe, hp = *hp, deadline] { probe->start(hp.first, hp.second, deadline); });
  // The timer answers at the deadline; the margin covers a busy runtime.
  bool ok = answer.wait_until(deadline + std::chrono::milliseconds(100)) == std::future_status::ready && answer.get();
  if (ok) note_reachable();
  return ok;
}

std::optional<Connectivity> connectivity_snapshot() {
  std::lock_guard l(CONNECTIVITY.mu);
  return CONNECTIVITY.value;
}

void connectivity_json(bool online, bool probed, std::string& out) {
  out += online ? "{\"online\":true" : "{\"online\":false";
  out += probed ? ",\"source\":\"probe\"}" : ",\"source\":\"system\"}";
}

std::string connectivity_push_script(const Connectivity& c) {
  std::string json;
  json.reserve(128);
  connectivity_json(c.online, c.probed, json);
  return "window.__zanfoConnectivity && window.__zanfoConnectivity(" + json + ");";
}

void spawn_connectivity_check(platform::Application& app) {
  // The exchange tests and sets the flag in one step, so of two simultaneous callers just one
  // starts a thread. If the thread cannot be started, the flag is cleared again, or no later check
  // would ever run.
  if (CONNECTIVITY_CHECK_RUNNING.exchange(true)) return;
  if (!platform::spawn_detached([&app] { connectivity_update(app); })) CONNECTIVITY_CHECK_RUNNING.store(false);
}

void connectivity_update(platform::Application& app) {
  Connectivity now;
  if (offline_test()) {
    now = {false, false};
  } else {
    now = {is_editor_reachable(), true};
  }
  // The flag covers the probe alone: a new check may start while this one is still storing and
  // pushing.
  CONNECTIVITY_CHECK_RUNNING.store(false);
  {
    // The lock ends with this block, before any window is touched, so the mutex is never held
    // during calls into the platform layer.
    std::lock_guard l(CONNECTIVITY.mu);
    auto prev = CONNECTIVITY.value;
    CONNECTIVITY.value = now;
    // The first result has no predecessor and is pushed even when offline; later ones only when
    // `online` flips.
    if (prev && prev->online == now.online) return;
  }
  push_to_editor_windows(app, now);
  if (!now.online) return;
  for (const auto& e : editor_windows(app)) {
    auto w = app.get_window(e.label);
    if (w && on_unreachable_page(w->url())) w->navigate(EDITOR_URL());
  }
}

bool offline_copy_available() {
  // Any value of ZANFO_NO_CACHE, even an empty one, rules the copy out.
  if (std::getenv("ZANFO_NO_CACHE")) return false;
  auto cache = editor_cache::EDITOR_CACHE.get();
  return cache && editor_cache::load_cache_entry(*cache, editor_cache::page_cache_key(*cache)).has_value();
}

void choose_start_page(platform::Application& app, const std::string& label) {
  std::string target;
  if (offline_copy_available()) {
    spawn_connectivity_check(app);
    target = EDITOR_URL();
  } else {
    target = is_editor_reachable() ? EDITOR_URL() : UNREACHABLE_PAGE;
  }
  // Looked up after the probe, since the window may have been closed during the wait.
  if (auto w = app.get_window(label)) w->navigate(target);
}

void recheck_after_page_load(platform::Application& app, const std::string& label) {
  if (is_editor_reachable()) return;
  // Records the offline state, which the probe above does not do; from then on the watchdog
  // repeats the check, and connectivity_update brings the window back.
  spawn_connectivity_check(app);
  if (auto w = app.get_window(label)) w->navigate(UNREACHABLE_PAGE);
}

void watchdog_tick(platform::Application& app) {
  auto c = connectivity_snapshot();
  // An unknown state starts nothing; the first check comes from start_connectivity_watchdog.
  if (c && !c->online) spawn_connectivity_check(app);
}

void connectivity_watchdog(platform::Application& app, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    watchdog_tick(app);
  }
}

void start_connectivity_watchdog(platform::Application& app) {
  platform::spawn_detached([&app] { connectivity_watchdog(app); });
  // The watchdog sleeps a full period before its first round, so this check supplies the initial
  // state. Both threads keep a reference to app, which must outlive them.
  spawn_connectivity_check(app);
}

std::expected<bool, std::string> retry_editor(platform::Application& app, const std::string& label) {
  auto w = app.get_window(label);
  if (!w) return std::unexpected("window not found");
  if (!is_editor_reachable()) return false;
  // An address that does not parse counts as reachable in the probe, so it has to be caught here
  // before navigating.
  if (!context::parse_url(EDITOR_URL())) return std::unexpected("url editor");
  w->navigate(EDITOR_URL());
  return true;
}

}  // namespace zanfo::rete
