/*
 * Sets up both ends of a WebSocket connection on the local machine. TransportWorld makes
 * certificates and back-ends and hands out TlsEnv and WsSettings objects whose callbacks read its
 * public members when called, so a test can change options or switch back-ends between connects.
 * WsPeer runs the Python server as a child process and learns about it only through files in a
 * temporary directory. `run` drives a coroutine on the calling thread, and `hex` turns payloads
 * into text. Tests should check ready() first, because without Python and its cryptography module
 * there are no certificates.
 */
#pragma once
// A test world for the transport: certificates from tests/tls/make_certs.py,
// OpenSSL back-ends with chosen trust, an own TLS cache whose options are the
// test's, the WebSocket settings, and the python3-websockets peer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "libs/zeb_common/src/tls/backend.hpp"
#include "libs/zeb_common/src/websocket/websocket.hpp"
#include "tests/http_client/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace ws_test {

namespace asio = boost::asio;
using http_test::Child;
using zeb_common::tls::OpenSslBackend;
using zeb_common::tls::TlsType;
using zeb_common::verifier::TrustSources;

// Runs one task to its end on `io` (a fresh runtime each time by default).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // The optional lets T be a type without a default constructor and also tells the loop below when
  // to stop.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // A context that ran out of work in an earlier call stays stopped, and run_one() would return 0
  // at once without this.
  io.restart();
  // Ends as soon as the result is there. Other work on `io`, such as a background reader, stays
  // pending and goes on in the next call.
  while (!out && io.run_one() > 0) {}
  return std::move(*out);
}

// Tries the import in a separate interpreter and looks only at the exit status. The name is pasted
// into a shell command, so pass a bare module name.
inline bool have_python_module(const char* module) {
  return std::system(("/usr/bin/python3 -c 'import " + std::string(module) + "' 2>/dev/null").c_str()) == 0;
}

class TransportWorld {
 public:
  TransportWorld() {
    // The tests run left to right and stop at the first failure, so the certificate script starts
    // only when Python and the module it needs are there.
    ok_ = http_test::have("/usr/bin/python3") && have_python_module("cryptography") &&
          std::system(("/usr/bin/python3 " + std::string(QUILLMAR_SOURCE_DIR) + "/tests/tls/make_certs.py " +
                       certs_.path().string())
                          .c_str()) == 0;
    TrustSources ca;
    ca.ssl_cert_file = pem("ca").string();
    TrustSources nothing;
    nothing.system_file = (certs_ / "none.pem").string();
    TrustSources system_ca;
    system_ca.system_file = pem("ca").string();
    builtin_trusting_ca = std::make_unique<OpenSslBackend>(OpenSslBackend::builtin(ca));
    builtin_plain = std::make_unique<OpenSslBackend>(OpenSslBackend::builtin(nothing));
    system_trusting_ca = std::make_unique<OpenSslBackend>(OpenSslBackend::system(system_ca));
    system_plain = std::make_unique<OpenSslBackend>(OpenSslBackend::system(nothing));
    // By default the built-in back-end trusts the test CA and the system one trusts nothing.
    builtin = builtin_trusting_ca.get();
    system = system_plain.get();
  }
  bool ready() const { return ok_; }
  std::filesystem::path pem(const std::string& stem) const { return certs_ / (stem + ".pem"); }
  std::filesystem::path key(const std::string& stem) const { return certs_ / (stem + ".key"); }

  // An option that was not set reads as "", the same as one set to an empty text.
  std::string option(const std::string& key) const {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  }
  // The result points into this object, so the world must outlive it. `builtin` and `system` are
  // read at each call, and a type other than those two gives null.
  zeb_common::tls::TlsEnv tls() {
    return zeb_common::tls::TlsEnv{
        &cache, [this](TlsType t) -> const zeb_common::tls::TlsBackend* {
          return t == TlsType::BuiltinTls ? builtin : t == TlsType::NativeTls ? system : nullptr;
        }};
  }
  zeb_common::websocket::WsSettings ws_settings() {
    return zeb_common::websocket::WsSettings{[this](std::string_view k) { return option(std::string(k)); },
                                             [this] { return rendezvous_server; }};
  }

  std::map<std::string, std::string> options;  // "allow-websocket", "allow-insecure-tls-fallback", ...
  std::string rendezvous_server;
  // Looks options up through `this` whenever the cache asks, so a change to `options` applies
  // without a new cache.
  zeb_common::tls::TlsCache cache{[this](const std::string& k) { return option(k); }};
  std::unique_ptr<OpenSslBackend> builtin_trusting_ca, builtin_plain, system_trusting_ca, system_plain;
  // These two do not own anything; they normally point at one of the four back-ends above.
  const zeb_common::tls::TlsBackend* builtin = nullptr;
  const zeb_common::tls::TlsBackend* system = nullptr;

 private:
  test_support::TempDir certs_;
  bool ok_ = false;
};

// tests/libs/zeb_common/src/websocket/ws_peer.py on a loopback port; wss
// with the given certificate.
class WsPeer {
 public:
  // Without a certificate the peer speaks plain ws. A certificate and its key are passed on
  // together.
  explicit WsPeer(const std::filesystem::path& cert = {}, const std::filesystem::path& key = {}) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(QUILLMAR_SOURCE_DIR) + "/tests/libs/zeb_common/src/websocket/ws_peer.py",
                                  dir_.path().string()};
    if (!cert.empty()) {
      argv.push_back(cert.string());
      argv.push_back(key.string());
    }
    child_ = Child(argv, dir_ / "peer.log");
    // The port file is the sign that the peer is up. The wait ends after 10 seconds even without
    // it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(dir_ / "port"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // atoi gives 0 for text without digits, so a port of 0 means that the peer did not start.
    port_ = std::atoi(test_support::read_file(dir_ / "port").c_str());
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path = "/") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t connections() const {
    // The peer's file has one line per connection, so the number of line ends is the number of
    // connections.
    const std::string text = test_support::read_file(dir_ / "connections");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::vector<nlohmann::json> handshakes() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "handshakes.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string log() const { return test_support::read_file(dir_ / "peer.log"); }

 private:
  // Declared before child_ and therefore destroyed after it, as the child works with files in this
  // directory.
  test_support::TempDir dir_;
  Child child_;
  int port_ = 0;
};

// Writes two lower-case digits per byte, high half first: "hi" becomes "6869".
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
inline std::string hex(std::string_view text) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace ws_test
