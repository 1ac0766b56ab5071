#pragma once
// The Linux transport of the editor webviews' loads: a loopback HTTP proxy
// that the editor's web context is told to use. Plain http arrives in
// absolute form; https arrives as CONNECT, is answered at once and its TLS is
// terminated with a leaf of the per-run authority. Every request becomes one
// scheme task of the core; its answer goes back on the same connection.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/https/authority.h"
#include "native/https/task.h"

namespace zanfo::native::https {

// The header by which the web-process extension marks a request with the
// page's main-document URL; removed before anything sees the request.
inline constexpr const char* MAIN_DOCUMENT_HEADER = "X-Zanfo-Main-Document";

// Longest request head and request body the proxy accepts.
inline constexpr std::size_t HEAD_LIMIT = 64 * 1024;
inline constexpr std::size_t BODY_LIMIT = 256 * 1024 * 1024;

struct ProxyOptions {
  MainQueue main;
  // Main thread: lets the editor context accept `pem` for `host`. Done before
  // the host's CONNECT is answered.
  std::function<void(const std::string& host, const std::string& pem)> allow_certificate;
  // Main thread: the editor context's cookie store.
  std::function<void(std::function<void(std::vector<Cookie>)>)> all_cookies;
  std::function<void(std::vector<Cookie>, std::function<void()>)> add_cookies;
  // Who may connect: by default processes of this user only.
  std::function<bool(uid_t)> accept_peer;
  // Extra authority file for upgraded (WebSocket) connections to https hosts.
  std::string ca_file;
};

class EditorProxy {
 public:
  // Listens on 127.0.0.1 on a free port.
  static std::expected<std::shared_ptr<EditorProxy>, std::string> start(ProxyOptions opts);
  ~EditorProxy();

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  CertificateAuthority& authority() { return *ca_; }
  // Closes the listening socket; connections under way end by themselves.
  void stop();
  // The webview's cookie store changed. Any thread.
  void cookies_changed();

  struct Impl;

 private:
  EditorProxy() = default;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<CertificateAuthority> ca_;
  std::uint16_t port_ = 0;
};

// The uid owning the loopback TCP socket whose local end is (ip, port), as
// /proc/net/tcp{,6} list it; -1 when not found.
long loopback_socket_uid(const std::string& ip, std::uint16_t port, const std::string& peer_ip, std::uint16_t peer_port);

}  // namespace zanfo::native::https
