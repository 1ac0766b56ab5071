#pragma once
// The Linux transport of the editor webviews' loads: a loopback HTTP proxy
// that the editor's web context is told to use. Plain http arrives in
// absolute form; https arrives as CONNECT, is answered at once and its TLS is
// terminated with a leaf of the per-run authority. Every request becomes one
// scheme task of the core; its answer goes back on the same connection.
// Cookies are WebKit's: the Cookie header it put on a request goes upstream,
// and the Set-Cookie fields of an answer come back to it with the answer.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/https/authority.h"
#include "native/https/peer.h"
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
  // WebKit's network-process executable, found once at start.
  std::optional<FileIdentity> network_process;
  // Who may connect: by default a child of this program running
  // `network_process` (none: nobody). Anyone else is closed unanswered.
  std::function<bool(const PeerProcess&)> accept_peer;
  // Make the authority's keys as the proxy starts, not at the first CONNECT.
  bool early_keys = false;
  // Extra authority file for upgraded (WebSocket) connections to https hosts.
  std::string ca_file;
  // A connection sends each request head whole within this time (the first
  // from its start, a later one from its first byte), or gets a 408.
  std::chrono::milliseconds head_deadline{10000};
  // Connections served at once; one more is closed at once.
  std::size_t max_connections = 256;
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

  struct Impl;

 private:
  EditorProxy() = default;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<CertificateAuthority> ca_;
  std::uint16_t port_ = 0;
};

}  // namespace zanfo::native::https
