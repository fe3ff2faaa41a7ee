#pragma once
// The TLS back-ends behind one small interface: TCP, proxy, WebSocket and
// HTTP code picks one by TlsType and gets an OpenSSL client configuration
// (or sets up a context that a library such as libcurl created).
#include <openssl/ssl.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/tls/tls.hpp"
#include "libs/zeb_common/src/verifier/verifier.hpp"

namespace zeb_common::tls {

class TlsBackend {
 public:
  virtual ~TlsBackend() = default;
  virtual TlsType type() const noexcept = 0;
  // Installs the trust roots and the certificate check on `ctx`; with
  // accept_invalid, NoVerifier instead.
  virtual sys::Result<void> configure(SSL_CTX* ctx, bool accept_invalid) const = 0;
  // A fresh client configuration of this back-end.
  sys::Result<verifier::TlsClientConfig> client_config(bool accept_invalid) const;
};

// Both back-ends are OpenSSL; they differ in their trust roots. The system
// back-end trusts the system store; the built-in one adds the built-in anchors
// and honours "SSL_CERT_FILE"/"SSL_CERT_DIR". Sources left unset are read
// again on every call (the environment, the system bundle).
class OpenSslBackend final : public TlsBackend {
 public:
  static OpenSslBackend system(std::optional<verifier::TrustSources> sources = std::nullopt) {
    return OpenSslBackend(TlsType::NativeTls, std::move(sources));
  }
  static OpenSslBackend builtin(std::optional<verifier::TrustSources> sources = std::nullopt) {
    return OpenSslBackend(TlsType::BuiltinTls, std::move(sources));
  }
  TlsType type() const noexcept override { return type_; }
  sys::Result<void> configure(SSL_CTX* ctx, bool accept_invalid) const override;

 private:
  OpenSslBackend(TlsType type, std::optional<verifier::TrustSources> sources)
      : type_(type), sources_(std::move(sources)) {}
  TlsType type_;
  std::optional<verifier::TrustSources> sources_;
};

// The process-wide back-end of a type; nullptr for Plain.
const TlsBackend* tls_backend(TlsType type);

// What a connector needs of the TLS choice: the per-host memory and the
// back-ends. Tests give their own cache (with its option reader) and trust.
struct TlsEnv {
  TlsCache* cache = nullptr;
  std::function<const TlsBackend*(TlsType)> backend;
  // process_tls_cache() and tls_backend().
  static TlsEnv process();
};

}  // namespace zeb_common::tls
