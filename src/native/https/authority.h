#pragma once
// The per-run certificate authority of the editor proxy: a key and a
// self-signed authority made in memory at start, and a leaf certificate per
// host signed by it. Only the editor's web context accepts them.
#include <openssl/ssl.h>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zanfo::native::https {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

class CertificateAuthority {
 public:
  static std::expected<std::unique_ptr<CertificateAuthority>, std::string> create();
  ~CertificateAuthority();

  // The authority's certificate (PEM).
  const std::string& authority_pem() const { return authority_pem_; }

  struct Leaf {
    std::string pem;       // the host's certificate
    SSL_CTX* server = nullptr;  // a server context presenting it; lives as long as the authority
  };
  // The host's leaf, made on first use; a host may be a name or an IP literal.
  std::expected<Leaf, std::string> leaf_for(const std::string& host);

 private:
  CertificateAuthority() = default;
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string authority_pem_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, SslCtxPtr>> leaves_;
  long serial_ = 1;
};

}  // namespace zanfo::native::https
