#pragma once
// The loopback rendezvous server (rendezvous_peer.py) and a tunnel set-up
// that reaches it over plain TCP with the test's own options.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/awaitable.hpp>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "libs/zeb_common/src/socket_client/socket_client.hpp"
#include "src/common/api_request.hpp"
#include "src/common/secure_tcp.hpp"
#include "src/server/public_server.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/http_peers.hpp"
#include "tests/support/http_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace rendezvous_test {

namespace asio = boost::asio;
using libquillmar::common::TunnelEnv;

inline bool have_python_peer() {
  return http_test::have("/usr/bin/python3") && http_test::have("/usr/bin/protoc") &&
         std::system("/usr/bin/python3 -c 'import nacl, google.protobuf' 2>/dev/null") == 0;
}

// Why an API test against the Python rendezvous server cannot run here, if
// it cannot: the HTTPS world or the server's Python modules are missing.
inline std::optional<std::string> api_peers_missing(const http_test::HttpWorld& http_world) {
  if (!http_world.ready()) return "needs Debian's python3 with python3-cryptography";
  if (!have_python_peer()) return "needs Debian's python3 with python3-nacl, python3-protobuf and protoc";
  return std::nullopt;
}

// The server's Ed25519 key as the peer derives it from its default seed.
inline std::string server_signing_key() {
  std::vector<std::uint8_t> seed(32, 7), pk(32), sk(64);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return zeb_common::password_security::base64_encode(pk);
}

class RendezvousPeer {
 public:
  RendezvousPeer() {
    scenario({});
    child_ =
        http_test::Child({"/usr/bin/python3", std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/rendezvous_peer.py",
                          dir_.path().string(), std::string(QUILLMAR_SOURCE_DIR) + "/tests/libs/zeb_common/src/protos"},
                         dir_ / "server.log");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(dir_ / "port"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::filesystem::exists(dir_ / "port")) port_ = std::atoi(test_support::read_file(dir_ / "port").c_str());
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Replaced whole: a connection still being accepted reads the old or the new one.
  void scenario(const nlohmann::json& s) const {
    test_support::write_file(dir_ / "scenario.tmp", s.is_null() ? "{}" : s.dump());
    std::filesystem::rename(dir_ / "scenario.tmp", dir_ / "scenario.json");
  }
  // One entry per finished connection; waits a little for the last one.
  std::vector<nlohmann::json> log(std::size_t at_least = 0) const {
    std::vector<nlohmann::json> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      out.clear();
      std::ifstream in(dir_ / "log.jsonl");
      for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return out;
  }
  void clear_log() const { std::filesystem::remove(dir_ / "log.jsonl"); }
  std::string server_log() const { return test_support::read_file(dir_ / "server.log"); }

 private:
  test_support::TempDir dir_;
  http_test::Child child_;
  int port_ = 0;
};

// Options of the tunnel under the test's control.
struct TunnelWorld {
  std::map<std::string, std::string> options;
  std::string server;
  zeb_common::IntervalCounter counter{std::chrono::seconds(600)};

  TunnelEnv env() {
    TunnelEnv e;
    e.rendezvous_server = [this] { return server; };
    e.get_option = [this](std::string_view key) {
      auto it = options.find(std::string(key));
      return it == options.end() ? std::string() : it->second;
    };
    e.connect =
        [](std::string target,
           std::uint64_t timeout_ms) -> asio::awaitable<zeb_common::IoResult<zeb_common::stream::MessageStream>> {
      zeb_common::socket_client::StreamEnv stream_env;
      stream_env.ws.get_option = [](std::string_view) { return std::string(); };
      stream_env.ws.get_rendezvous_server = [] { return std::string(); };
      stream_env.get_socks = [] { return std::optional<zeb_common::config::Socks5Server>(); };
      stream_env.tls = zeb_common::tls::TlsEnv::process();
      co_return co_await zeb_common::socket_client::connect_stream(std::move(stream_env), std::move(target),
                                                                   timeout_ms);
    };
    e.keys.get_option = e.get_option;
    e.keys.builtin_key = server_signing_key();
    e.connect_ms = 5000;
    e.heartbeat_counter = &counter;
    return e;
  }
};

// Settings of one API set-up under the test's control; the HTTP parts only
// where a test sends.
struct ApiWorld {
  std::map<std::string, std::string> ui, builtin, options;
  std::string fallback;
  TunnelWorld tunnel;

  static std::string lookup(const std::map<std::string, std::string>& m, std::string_view key) {
    auto it = m.find(std::string(key));
    return it == m.end() ? std::string() : it->second;
  }
  libquillmar::common::ApiEnv env() {
    libquillmar::common::ApiEnv e;
    e.ui_option = [this](std::string_view k) { return lookup(ui, k); };
    e.builtin_setting = [this](std::string_view k) { return lookup(builtin, k); };
    e.fallback_server = [this] { return fallback; };
    e.get_option = [this](std::string_view k) { return lookup(options, k); };
    e.get_socks = [] { return std::optional<zeb_common::config::Socks5Server>(); };
    e.is_public_server = [](std::string_view a) { return libquillmar::server::is_public_server(a, "example.net"); };
    e.default_api_url = "https://api.rs.example.net";
    e.tunnel = tunnel.env();
    e.tunnel.get_option = e.get_option;
    e.tunnel.keys.get_option = e.get_option;
    return e;
  }
};

// Runs one awaitable to its end on a fresh single-threaded runtime.
template <class T>
T run(asio::awaitable<T> task) {
  return test_support::run_until_idle(std::move(task));
}

}  // namespace rendezvous_test
