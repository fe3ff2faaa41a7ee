/*
 * Sets up what an HTTP client needs for TLS tests and keeps each part open to change by the test.
 * HttpWorld generates certificates, builds four back-ends from them and selects two, then
 * clients() hands out HttpClients wired to its members. Check ready() first, since a failed
 * certificate run is only recorded there. The world must outlive its clients, which point back
 * into it.
 */
#pragma once
// A test world for the HTTP clients: certificates from make_certs.py, two
// OpenSSL back-ends with chosen trust, an own TLS cache with the insecure
// fallback option under the test's control, and an injected proxy setting.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "libs/zeb_common/src/tls/backend.hpp"
#include "src/zebs_http/http_client/http_client.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/http_peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace http_test {

using namespace libquillmar::zebs_http::http_client;
using zeb_common::verifier::TrustSources;

// Tries the import in a real interpreter, because the certificate script needs the cryptography
// package as well as python3.
inline bool have_python_crypto() {
  return have("/usr/bin/python3") && std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") == 0;
}

class HttpWorld {
 public:
  HttpWorld() {
    // A failure leaves ok_ false and construction goes on, so the back-ends exist even when the
    // certificate files do not.
    ok_ = have_python_crypto() && std::system(("/usr/bin/python3 " + std::string(QUILLMAR_SOURCE_DIR) +
                                               "/tests/support/make_certs.py " + certs_.path().string())
                                                  .c_str()) == 0;
    TrustSources test_ca;
    test_ca.ssl_cert_file = pem("ca").string();
    TrustSources nothing;
    nothing.system_file = (certs_ / "none.pem").string();
    builtin_trusting_ca =
        std::make_unique<zeb_common::tls::OpenSslBackend>(zeb_common::tls::OpenSslBackend::builtin(test_ca));
    builtin_plain =
        std::make_unique<zeb_common::tls::OpenSslBackend>(zeb_common::tls::OpenSslBackend::builtin(nothing));
    TrustSources system_ca;
    system_ca.system_file = pem("ca").string();
    system_trusting_ca =
        std::make_unique<zeb_common::tls::OpenSslBackend>(zeb_common::tls::OpenSslBackend::system(system_ca));
    system_plain = std::make_unique<zeb_common::tls::OpenSslBackend>(zeb_common::tls::OpenSslBackend::system(nothing));
    // By default the built-in back-end knows the test CA, the system one not.
    builtin = builtin_trusting_ca.get();
    system = system_plain.get();
  }
  bool ready() const { return ok_; }
  std::filesystem::path pem(const std::string& stem) const { return certs_ / (stem + ".pem"); }
  std::filesystem::path key(const std::string& stem) const { return certs_ / (stem + ".key"); }

  // The callbacks read socks, builtin and system when called, so a test can change them after
  // making the clients. Cache and counters are shared by pointer: a second HttpClients from the
  // same world sees what the first one left there.
  HttpClients clients() {
    return HttpClients(HttpClientEnv{
        .get_socks = [this] { return socks; },
        .backend = [this](TlsType t) -> const zeb_common::tls::TlsBackend* {
          return t == TlsType::BuiltinTls ? builtin : t == TlsType::NativeTls ? system : nullptr;
        },
        .tls_cache = &cache,
        .counters = &counters,
        .now = [] { return std::chrono::steady_clock::now(); },
    });
  }

  // Read at each lookup through the cache's callback below, which answers other keys with an empty
  // string.
  std::string option;  // "allow-insecure-tls-fallback"
  zeb_common::tls::TlsCache cache{
      [this](const std::string& k) { return k == "allow-insecure-tls-fallback" ? option : std::string(); }};
  HeartbeatLogCounters counters;
  std::optional<zeb_common::config::Socks5Server> socks;
  std::unique_ptr<zeb_common::tls::OpenSslBackend> builtin_trusting_ca, builtin_plain, system_trusting_ca, system_plain;
  // Not owned: these point at two of the back-ends above, and a test may redirect them to select
  // another trust.
  const zeb_common::tls::TlsBackend* builtin = nullptr;
  const zeb_common::tls::TlsBackend* system = nullptr;

 private:
  test_support::TempDir certs_;
  bool ok_ = false;
};

// Runs one awaitable to completion on a fresh single-threaded runtime.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // Also waits for coroutines spawned beside the task, rethrows the task's exception, and aborts
  // the process if the context runs out of work before the task ends.
  return test_support::run_until_idle(std::move(task));
}

}  // namespace http_test
