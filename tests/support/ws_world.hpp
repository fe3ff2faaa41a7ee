#pragma once
// A test world for the transport: the HTTP clients' world (certificates,
// OpenSSL back-ends with chosen trust, an own TLS cache), the WebSocket
// settings, and the python3-websockets peer.
#include <gtest/gtest.h>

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
#include "tests/support/http_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace ws_test {

namespace asio = boost::asio;
using http_test::Child;
using zeb_common::tls::TlsType;

// A missing interpreter gives false before any shell starts; otherwise the exit status of the
// import decides.
inline bool have_python_module(const char* module) {
  if (!http_test::have("/usr/bin/python3")) return false;
  return std::system(("/usr/bin/python3 -c 'import " + std::string(module) + "' 2>/dev/null").c_str()) == 0;
}

// The HTTP clients' world (certificates, back-ends with chosen trust, a TLS
// cache of the test's own) with the WebSocket settings on top.
class TransportWorld : public http_test::HttpWorld {
 public:
  // An absent key and a key set to an empty string look the same to the caller.
  std::string ws_option(const std::string& key) const {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  }
  zeb_common::tls::TlsEnv tls() {
    return zeb_common::tls::TlsEnv{
        &cache, [this](TlsType t) -> const zeb_common::tls::TlsBackend* {
          // Types other than these two get a null back-end.
          return t == TlsType::BuiltinTls ? builtin : t == TlsType::NativeTls ? system : nullptr;
        }};
  }
  zeb_common::websocket::WsSettings ws_settings() {
    return zeb_common::websocket::WsSettings{[this](std::string_view k) { return ws_option(std::string(k)); },
                                             [this] { return rendezvous_server; }};
  }

  std::map<std::string, std::string> options;  // "allow-websocket", "api-server"
  std::string rendezvous_server;
};

// tests/support/ws_peer.py on a loopback port; wss
// with the given certificate.
class WsPeer {
 public:
  explicit WsPeer(const std::filesystem::path& cert = {}, const std::filesystem::path& key = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/ws_peer.py",
                                  dir_.path().string()};
    if (!cert.empty()) {
      argv.push_back(cert.string());
      argv.push_back(key.string());
    }
    child_ = Child(argv, dir_ / "peer.log");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(dir_ / "port"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_ = std::atoi(test_support::read_file(dir_ / "port").c_str());
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path = "/") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t connections() const {
    const std::string text = test_support::read_file(dir_ / "connections");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::vector<nlohmann::json> handshakes() const { return json_lines("handshakes.jsonl"); }
  // What the "r" step saw of the client's end: "eof", then "closed".
  std::vector<nlohmann::json> raw_events() const { return json_lines("raw.jsonl"); }
  std::string log() const { return test_support::read_file(dir_ / "peer.log"); }

 private:
  std::vector<nlohmann::json> json_lines(const char* name) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / name);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Declared before the child so that it is destroyed after it, and the directory outlasts the
  // Child object that logs into it.
  test_support::TempDir dir_;
  Child child_;
  int port_ = 0;
};

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xa7 gives digits[10], then digits[7], so "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
inline std::string hex(std::string_view text) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace ws_test
