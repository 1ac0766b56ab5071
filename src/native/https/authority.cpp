/*
 * Issues TLS server certificates for the editor proxy from an authority kept in memory. leaf_for
 * finds or signs the certificate of a host and returns it with a server context that presents it.
 * The first need for a certificate runs make_keys, which keeps either the keys or the reason they
 * could not be made. One mutex guards the keys, the leaf map and the serial counter; make_keys
 * does not lock, so its callers take the mutex first.
 */
#include "native/https/authority.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace zanfo::native::https {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reports the oldest queued OpenSSL error, then clears the queue so that a later message does not
// pick up leftovers. With an empty queue the result reads like "key: unknown error".
std::string ssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf[0] ? buf : "unknown error");
}

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context gives
// access to the issuer and subject: "hash", for one, is computed from the subject's public key, so
// the key must already be set on cert.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext appends a copy (-1 means at the end), so ext is still ours to free.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns the certificate unsigned: the caller adds the extensions and signs last, because the
// signature covers them. A null issuer makes the certificate name itself as issuer.
CertPtr new_cert(long serial, const std::string& common_name, EVP_PKEY* key, X509* issuer, int days_back) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both times are offsets in seconds from now. With days_back 1 the validity starts 86400 seconds
  // ago, which tolerates a clock that runs somewhat behind; it ends 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60 * 24 * days_back);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

bool is_ip_literal(const std::string& host) {
  // 16 bytes fit the larger of the two forms, an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct CertificateAuthority::Keys {
  KeyPtr authority_key;
  CertPtr authority;
  KeyPtr leaf_key;  // one key for every leaf of the run
};

// Defined here because unique_ptr needs Keys to be a complete type to delete it.
CertificateAuthority::~CertificateAuthority() = default;

std::unique_ptr<CertificateAuthority> CertificateAuthority::deferred() {
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<CertificateAuthority>(new CertificateAuthority);
}

std::expected<std::unique_ptr<CertificateAuthority>, std::string> CertificateAuthority::create() {
  auto ca = deferred();
  std::lock_guard l(ca->mu_);
  if (auto made = ca->make_keys(); !made) return std::unexpected(made.error());
  return ca;
}

std::expected<void, std::string> CertificateAuthority::make_keys() {
  if (keys_) return {};
  // A failure is remembered: later calls return the same reason without trying again.
  if (failure_) return std::unexpected(*failure_);
  auto fail = [this](std::string why) {
    failure_ = why;
    return std::unexpected(std::move(why));
  };
  auto k = std::make_unique<Keys>();
  k->authority_key = new_key();
  k->leaf_key = new_key();
  if (!k->authority_key || !k->leaf_key) return fail(ssl_error("key"));
  k->authority = new_cert(serial_++, "Zanfo PDF editor proxy", k->authority_key.get(), nullptr, 1);
  // The authority is its own issuer, hence the same certificate twice. X509_sign returns the
  // signature's size, so 0 means failure.
  if (!k->authority || !add_ext(k->authority.get(), k->authority.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(k->authority.get(), k->authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(k->authority.get(), k->authority.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(k->authority.get(), k->authority_key.get(), EVP_sha256()) == 0)
    return fail(ssl_error("authority certificate"));
  authority_pem_ = to_pem(k->authority.get());
  // Set last, so that keys_ is non-null only when the whole set is complete.
  keys_ = std::move(k);
  return {};
}

std::expected<std::string, std::string> CertificateAuthority::authority_pem() {
  std::lock_guard l(mu_);
  if (auto made = make_keys(); !made) return std::unexpected(made.error());
  return authority_pem_;
}

std::expected<CertificateAuthority::Leaf, std::string> CertificateAuthority::leaf_for(const std::string& host) {
  std::lock_guard l(mu_);
  if (auto it = leaves_.find(host); it != leaves_.end()) return Leaf{it->second.first, it->second.second.get()};
  if (auto made = make_keys(); !made) return std::unexpected(made.error());
  auto& k = *keys_;
  // X.509 limits a common name to 64 characters. A longer host is cut here but stands in full in
  // the alternative name below.
  std::string cn = host.size() > 64 ? host.substr(0, 64) : host;
  CertPtr cert = new_cert(serial_++, cn, k.leaf_key.get(), k.authority.get(), 1);
  std::string san = (is_ip_literal(host) ? "IP:" : "DNS:") + host;
  if (!cert || !add_ext(cert.get(), k.authority.get(), NID_subject_alt_name, san) ||
      !add_ext(cert.get(), k.authority.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(cert.get(), k.authority.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), k.authority_key.get(), EVP_sha256()) == 0)
    return std::unexpected(ssl_error(("certificate for " + host).c_str()));
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to the certificates and the key, so the local cert can be
  // released on return.
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_add1_chain_cert(ctx.get(), k.authority.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), k.leaf_key.get()) != 1)
    return std::unexpected(ssl_error("server context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Only HTTP/1.1 goes through the proxy, so no ALPN is offered.
  std::string pem = to_pem(cert.get());
  // The host was not found above and the lock has been held since, so this inserts. Moving ctx
  // into the map keeps the SSL_CTX at its address, and the returned pointer stays owned by the
  // map.
  auto [it, _] = leaves_.emplace(host, std::pair{pem, std::move(ctx)});
  return Leaf{it->second.first, it->second.second.get()};
}

}  // namespace zanfo::native::https
