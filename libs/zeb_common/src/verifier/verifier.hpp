#pragma once
// Client configurations of the two TLS back-ends over OpenSSL: trust stores,
// the standard certificate check and NoVerifier, which accepts any chain.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"

namespace zeb_common::verifier {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Accepts every server certificate chain. OpenSSL still checks the
// handshake signature against the presented key, which is kept on purpose.
struct NoVerifier {
  // Offered as far as OpenSSL's security level allows (SHA-1 is dropped at
  // the default level).
  static constexpr std::array<std::string_view, 13> SIGNATURE_SCHEMES{"rsa_pkcs1_sha1",
                                                                      "ecdsa_sha1",
                                                                      "rsa_pkcs1_sha256",
                                                                      "ecdsa_secp256r1_sha256",
                                                                      "rsa_pkcs1_sha384",
                                                                      "ecdsa_secp384r1_sha384",
                                                                      "rsa_pkcs1_sha512",
                                                                      "ecdsa_secp521r1_sha512",
                                                                      "rsa_pss_rsae_sha256",
                                                                      "rsa_pss_rsae_sha384",
                                                                      "rsa_pss_rsae_sha512",
                                                                      "ed25519",
                                                                      "ed448"};
  static sys::Result<void> install(SSL_CTX* ctx);
};

// Where trusted certificates come from. `ssl_cert_file`/`ssl_cert_dir` are
// the environment's "SSL_CERT_FILE"/"SSL_CERT_DIR": when either is set, its
// certificates are loaded in place of the system's.
struct TrustSources {
  std::optional<std::string> ssl_cert_file;
  std::optional<std::string> ssl_cert_dir;
  std::string system_file;  // a PEM bundle
  std::string system_dir;   // a hashed certificate folder, looked up lazily
  static TrustSources from_environment();
  static TrustSources system_only();  // the system's, whatever the environment says
};

struct LoadedCerts {
  std::vector<X509Ptr> certs;
  std::vector<std::string> errors;  // what could not be read or parsed
};

// Every PEM certificate of a file; unparsable blocks are skipped and noted.
void load_pem_file(const std::string& path, LoadedCerts& out);
// Every PEM certificate of every regular file of a folder.
void load_pem_dir(const std::string& path, LoadedCerts& out);
// The certificates `sources` name: the environment's when set, else the
// system bundle (the system folder is attached to a store lazily).
LoadedCerts load_native_certs(const TrustSources& sources);
// The debug form of a list of loading errors.
std::string errors_debug(const std::vector<std::string>& errors);

// The parsed PUBLIC_TRUST_ANCHORS, parsed once per process.
const std::vector<X509*>& public_anchor_certs();

// A prepared client configuration of one back-end.
class TlsClientConfig {
 public:
  TlsClientConfig(std::shared_ptr<SSL_CTX> ctx, bool accept_invalid)
      : ctx_(std::move(ctx)), accept_invalid_(accept_invalid) {}
  SSL_CTX* ctx() const noexcept { return ctx_.get(); }
  const std::shared_ptr<SSL_CTX>& shared_ctx() const noexcept { return ctx_; }
  bool accept_invalid() const noexcept { return accept_invalid_; }
  // A client session for `host` (a name or an IP literal): SNI for names,
  // the certificate's name checked against it unless accept_invalid. An
  // unverified session logs a warning naming the host.
  sys::Result<SslPtr> new_session(std::string_view host) const;

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  bool accept_invalid_;
};

// Sets up the verification of `ctx`: NoVerifier when accept_invalid, else
// the standard check against a store of `anchors` (may be empty) plus the
// certificates of `sources`.
sys::Result<void> configure_verification(SSL_CTX* ctx, bool accept_invalid, const std::vector<X509*>& anchors,
                                         const TrustSources& sources);

// A fresh default OpenSSL client context.
sys::Result<std::shared_ptr<SSL_CTX>> new_client_ctx();

// The built-in back-end's configuration: the built-in anchors plus the
// system's certificates (or the environment's).
sys::Result<TlsClientConfig> build_tls_client_config(bool accept_invalid);
sys::Result<TlsClientConfig> build_tls_client_config(bool accept_invalid, const TrustSources& sources);

// The last OpenSSL error queue as text (emptied).
std::string openssl_error_text();

}  // namespace zeb_common::verifier
