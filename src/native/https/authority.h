#pragma once
// The per-run certificate authority of the editor proxy: a key and a
// self-signed authority made in memory, and a leaf certificate per host
// signed by it. Only the editor's web context accepts them.
#include <openssl/ssl.h>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zanfo::native::https {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

class CertificateAuthority {
 public:
  // The keys and the authority's certificate made now.
  static std::expected<std::unique_ptr<CertificateAuthority>, std::string> create();
  // Made when first needed: a run that terminates no TLS makes no keys.
  static std::unique_ptr<CertificateAuthority> deferred();
  ~CertificateAuthority();

  // The authority's certificate (PEM).
  std::expected<std::string, std::string> authority_pem();

  struct Leaf {
    std::string pem;       // the host's certificate
    SSL_CTX* server = nullptr;  // a server context presenting it; lives as long as the authority
  };
  // The host's leaf, made on first use; a host may be a name or an IP literal.
  std::expected<Leaf, std::string> leaf_for(const std::string& host);

 private:
  CertificateAuthority() = default;
  // Once: the keys, or why they could not be made. mu_ held.
  std::expected<void, std::string> make_keys();
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::optional<std::string> failure_;
  std::string authority_pem_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, SslCtxPtr>> leaves_;
  long serial_ = 1;
};

}  // namespace zanfo::native::https
