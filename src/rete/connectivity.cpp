#include "rete/connectivity.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "context/url.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "rete/editor_address.h"

namespace zanfo::rete {

LastProbe LAST_PROBE;

std::optional<std::pair<std::string, std::string>> url_host_port(const std::string& url) {
  auto u = context::parse_url(url);
  if (!u || u->host.empty() || u->port == 0) return std::nullopt;
  std::string host = u->host;
  // The resolver takes an IPv6 address without its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, std::to_string(u->port));
}

namespace {

bool try_connect(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, addr, len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool is_editor_reachable(std::chrono::milliseconds limit) {
  auto hp = url_host_port(EDITOR_URL());
  if (!hp) return false;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + limit;

  // The probe runs on its own thread so that a slow resolver cannot hold the
  // caller past the limit.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> result;
  };
  auto shared = std::make_shared<Shared>();
  platform::spawn_detached([shared, hp = *hp, deadline] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    bool ok = false;
    if (::getaddrinfo(hp.first.c_str(), hp.second.c_str(), &hints, &res) == 0) {
      for (addrinfo* a = res; a && !ok && std::chrono::steady_clock::now() < deadline; a = a->ai_next)
        ok = try_connect(a->ai_addr, a->ai_addrlen, deadline);
      ::freeaddrinfo(res);
    }
    std::lock_guard l(shared->mu);
    shared->result = ok;
    shared->cv.notify_all();
  });

  std::unique_lock l(shared->mu);
  shared->cv.wait_until(l, deadline, [&] { return shared->result.has_value(); });
  bool ok = shared->result.value_or(false);
  if (ok) {
    std::lock_guard pl(LAST_PROBE.mu);
    LAST_PROBE.at = std::chrono::steady_clock::now();
  }
  return ok;
}

void choose_start_page(platform::Application& app, const std::string& label) {
  // No offline copy is kept yet, so the probe alone decides.
  std::string target = is_editor_reachable() ? EDITOR_URL() : UNREACHABLE_PAGE;
  app.post([&app, label, target] {
    if (auto w = app.get_window(label)) w->navigate(target);
  });
}

}  // namespace zanfo::rete
