/*
 * Decides which certificates a TLS client trusts and prepares OpenSSL contexts and sessions
 * accordingly. configure_verification either installs the accept-all callback or fills a new store
 * from the given anchors and the certificates that load_native_certs collects. Loading is
 * tolerant: what cannot be read or parsed becomes an error text in LoadedCerts, is logged once,
 * and the remaining certificates are still used. The context must be configured before new_session
 * derives sessions from it, since the name check added there complements the chain check set on
 * the context.
 */
#include "libs/zeb_common/src/verifier/verifier.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/verifier/anchors.hpp"

namespace zeb_common::verifier {
namespace {

constexpr std::string_view TARGET = "zeb_common::verifier";

// A variable set to the empty string counts as unset, so it does not displace the system's
// certificates.
std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Parses every "-----BEGIN [TRUSTED ]CERTIFICATE-----" block of `text`.
void parse_pem_blocks(std::string_view text, const std::string& origin, LoadedCerts& out) {
  constexpr std::string_view begin_marker = "-----BEGIN ";
  std::size_t pos = 0;
  int index = 0;
  while ((pos = text.find(begin_marker, pos)) != std::string_view::npos) {
    const std::size_t label_start = pos + begin_marker.size();
    const std::size_t label_end = text.find("-----", label_start);
    if (label_end == std::string_view::npos) break;
    const std::string_view label = text.substr(label_start, label_end - label_start);
    // The end marker repeats the label found at the start, so a block is closed only by an END
    // line of its own type.
    const std::string end_marker = "-----END " + std::string(label) + "-----";
    const std::size_t end = text.find(end_marker, label_end);
    if (end == std::string_view::npos) {
      out.errors.push_back(origin + ": unterminated PEM block");
      // Without an end there is no point to resume from, so parsing stops; certificates already
      // added to `out` stay.
      break;
    }
    const std::size_t block_end = end + end_marker.size();
    // Other blocks, such as keys, are passed over without an error and without being counted. In a
    // file holding a key and then two certificates, a bad last one is reported as certificate 2.
    if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
      ++index;
      const std::string_view block = text.substr(pos, block_end - pos);
      BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
      // The AUX reader takes both accepted labels, including the trust settings that a TRUSTED
      // block carries.
      X509* cert = bio ? PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      if (cert) {
        out.certs.emplace_back(cert);
      } else {
        // Fetching the text also empties OpenSSL's error queue, so the next bad block reports only
        // its own errors.
        out.errors.push_back(origin + ": certificate " + std::to_string(index) +
                             " cannot be parsed: " + openssl_error_text());
      }
    }
    pos = block_end;
  }
}

// Stands in for OpenSSL's whole chain verification; returning 1 means the chain is accepted.
int accept_any_chain(X509_STORE_CTX*, void*) { return 1; }

bool is_ip_literal(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results; only the success of the
  // parse matters here.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string openssl_error_text() {
  std::string text;
  unsigned long e;
  // ERR_get_error removes the entry it returns, so the loop ends with an empty queue and a second
  // call in a row gives "unknown error".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

TrustSources TrustSources::from_environment() {
  // The system paths stay filled in even when a variable is set; load_native_certs and
  // configure_verification ignore them in that case.
  TrustSources s = system_only();
  s.ssl_cert_file = env_path("SSL_CERT_FILE");
  s.ssl_cert_dir = env_path("SSL_CERT_DIR");
  return s;
}

TrustSources TrustSources::system_only() {
  TrustSources s;
  s.system_file = X509_get_default_cert_file();
  s.system_dir = X509_get_default_cert_dir();
  return s;
}

void load_pem_file(const std::string& path, LoadedCerts& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.errors.push_back(path + ": cannot be read: " + std::strerror(errno));
    return;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    out.errors.push_back(path + ": cannot be read");
    return;
  }
  parse_pem_blocks(ss.str(), path, out);
}

void load_pem_dir(const std::string& path, LoadedCerts& out) {
  std::error_code ec;
  // With the error_code overload a missing or unreadable folder becomes an entry in `out.errors`
  // instead of an exception.
  std::filesystem::directory_iterator it(path, ec);
  if (ec) {
    out.errors.push_back(path + ": cannot be listed: " + ec.message());
    return;
  }
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;  // follows links, skips folders
    load_pem_file(entry.path().string(), out);
  }
}

LoadedCerts load_native_certs(const TrustSources& sources) {
  LoadedCerts out;
  // Either variable alone switches the system bundle off, even if the file or folder it names
  // yields no certificates.
  if (sources.ssl_cert_file || sources.ssl_cert_dir) {
    if (sources.ssl_cert_file) load_pem_file(*sources.ssl_cert_file, out);
    if (sources.ssl_cert_dir) load_pem_dir(*sources.ssl_cert_dir, out);
    return out;
  }
  if (!sources.system_file.empty()) load_pem_file(sources.system_file, out);
  return out;
}

std::string errors_debug(const std::vector<std::string>& errors) {
  std::string s = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) s += ", ";
    s += '"';
    for (char c : errors[i]) {
      // Quotes and backslashes are escaped so that entries stay distinguishable: the error a"b is
      // printed as "a\"b".
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  return s + "]";
}

const std::vector<X509*>& public_anchor_certs() {
  // The initialiser of a function-local static runs once even with concurrent first callers, so
  // the list is complete before anyone sees it and is not changed afterwards.
  static const std::vector<X509*>* anchors = [] {
    auto* v = new std::vector<X509*>;
    for (const auto& anchor : PUBLIC_TRUST_ANCHORS) {
      BIO* bio = BIO_new_mem_buf(anchor.pem.data(), static_cast<int>(anchor.pem.size()));
      X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      if (cert) v->push_back(cert);  // never freed: lives as long as the process
    }
    // Anchors that failed to parse leave entries in the queue, which would otherwise show up in a
    // later, unrelated openssl_error_text.
    ERR_clear_error();
    return v;
  }();
  return *anchors;
}

sys::Result<void> NoVerifier::install(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, accept_any_chain, nullptr);
  std::string list;
  for (auto scheme : SIGNATURE_SCHEMES) {
    if (!list.empty()) list += ':';
    // OpenSSL knows this one only by its hash-and-key form.
    list += scheme == "ecdsa_sha1" ? std::string_view("ECDSA+SHA1") : scheme;
  }
  if (SSL_CTX_set1_sigalgs_list(ctx, list.c_str()) != 1) {
    return sys::fail("cannot offer the signature schemes: " + openssl_error_text());
  }
  return {};
}

sys::Result<void> configure_verification(SSL_CTX* ctx, bool accept_invalid, const std::vector<X509*>& anchors,
                                         const TrustSources& sources) {
  // Returns before any store is built, so `anchors` and `sources` play no part when invalid
  // certificates are accepted.
  if (accept_invalid) return NoVerifier::install(ctx);
  X509StorePtr store(X509_STORE_new());
  if (!store) return sys::fail("cannot create a certificate store: " + openssl_error_text());
  // The store takes its own reference to each certificate, so the shared anchors stay owned by
  // their list and `loaded` may free its own on return.
  for (X509* anchor : anchors) X509_STORE_add_cert(store.get(), anchor);
  LoadedCerts loaded = load_native_certs(sources);
  if (!loaded.errors.empty()) {
    log::warn(TARGET, "native root CA certificate loading errors: {}", errors_debug(loaded.errors));
  }
  for (const auto& cert : loaded.certs) {
    // A certificate the store refuses is skipped like one that did not parse.
    X509_STORE_add_cert(store.get(), cert.get());
  }
  // Same condition as in load_native_certs: the system folder must not add trust when the
  // environment names its own certificates.
  if (!sources.ssl_cert_file && !sources.ssl_cert_dir && !sources.system_dir.empty()) {
    X509_STORE_load_path(store.get(), sources.system_dir.c_str());
  }
  // Drops what refused certificates or the folder lookup left behind, since those failures are
  // tolerated.
  ERR_clear_error();
  // The context takes ownership of the store, hence release(); freeing it here as well would be a
  // double free.
  SSL_CTX_set_cert_store(ctx, store.release());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

sys::Result<std::shared_ptr<SSL_CTX>> new_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return sys::fail("cannot create a TLS client context: " + openssl_error_text());
  return std::shared_ptr<SSL_CTX>(ctx, SslCtxFree{});
}

sys::Result<SslPtr> TlsClientConfig::new_session(std::string_view host_view) const {
  std::string host(host_view);
  // URLs write IPv6 hosts in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // SSL_new holds its own reference to the context, so the session may outlive this configuration.
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return sys::fail("cannot create a TLS session: " + openssl_error_text());
  const bool ip = is_ip_literal(host);
  // The server name extension carries DNS names only, so IP literals are left out.
  if (!ip && !host.empty() && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
    return sys::fail("cannot set the TLS server name " + host + ": " + openssl_error_text());
  }
  if (accept_invalid_) {
    log::warn(TARGET, "accepting the TLS certificate of {} without verification", host);
  } else {
    // Refuses wildcards that cover just part of a label, such as "f*.example.com"; "*.example.com"
    // still matches.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1) {
      return sys::fail("cannot check the TLS server name " + host + ": " + openssl_error_text());
    }
  }
  return ssl;
}

sys::Result<TlsClientConfig> build_tls_client_config(bool accept_invalid, const TrustSources& sources) {
  auto ctx = QM_TRY(new_client_ctx());
  const std::vector<X509*> none;
  QM_TRY(configure_verification(ctx.get(), accept_invalid, accept_invalid ? none : public_anchor_certs(), sources));
  return TlsClientConfig(std::move(ctx), accept_invalid);
}

sys::Result<TlsClientConfig> build_tls_client_config(bool accept_invalid) {
  // The environment is read anew for each configuration, so a changed variable affects later ones
  // but not those already built.
  return build_tls_client_config(accept_invalid, TrustSources::from_environment());
}

}  // namespace zeb_common::verifier
