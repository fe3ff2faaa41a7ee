/*
 * Turns a TlsType into an OpenSSL client configuration. client_config creates a context and passes
 * it to the virtual configure, which picks the anchors and trust sources and leaves their
 * installation to the verifier code. The back-ends that tls_backend hands out are created once and
 * shared.
 */
#include "libs/zeb_common/src/tls/backend.hpp"

namespace zeb_common::tls {

sys::Result<verifier::TlsClientConfig> TlsBackend::client_config(bool accept_invalid) const {
  auto ctx = QM_TRY(verifier::new_client_ctx());
  QM_TRY(configure(ctx.get(), accept_invalid));
  return verifier::TlsClientConfig(std::move(ctx), accept_invalid);
}

sys::Result<void> OpenSslBackend::configure(SSL_CTX* ctx, bool accept_invalid) const {
  if (type_ == TlsType::BuiltinTls) {
    const auto sources = sources_ ? *sources_ : verifier::TrustSources::from_environment();
    static const std::vector<X509*> none;
    // With accept_invalid the anchors would go unused, so the empty list avoids parsing them.
    return verifier::configure_verification(ctx, accept_invalid,
                                            accept_invalid ? none : verifier::public_anchor_certs(), sources);
  }
  const auto sources = sources_ ? *sources_ : verifier::TrustSources::system_only();
  return verifier::configure_verification(ctx, accept_invalid, {}, sources);
}

const TlsBackend* tls_backend(TlsType type) {
  // Never deleted, so the returned pointers stay valid even while static destructors run at exit.
  static const OpenSslBackend* system = new OpenSslBackend(OpenSslBackend::system());
  static const OpenSslBackend* builtin = new OpenSslBackend(OpenSslBackend::builtin());
  switch (type) {
    case TlsType::NativeTls: return system;
    case TlsType::BuiltinTls: return builtin;
    case TlsType::Plain: return nullptr;
  }
  return nullptr;
}

TlsEnv TlsEnv::process() { return TlsEnv{&process_tls_cache(), tls_backend}; }

}  // namespace zeb_common::tls
