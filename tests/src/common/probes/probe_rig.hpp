/*
 * Gives the probes real option storage and real sockets, so that just the peer's answers are made
 * up. `OptionsRig` supplies the option access and a stream environment that reads its settings
 * through it. `RendezvousTestServer` runs one thread per port, and a request passes through
 * `read_frame`, the parser, the record of requests and the script before `send_envelope` writes
 * the replies. One mutex guards the scripts and recorded requests shared with the test's thread,
 * while the counts and the stop flag are atomic. Call `ready()` before using the server, as no
 * pair of neighbouring ports may have been found.
 */
#pragma once
// The probes' test world: a configuration store in memory with its option
// access, and a small rendezvous test server on loopback ports that answers
// NAT test requests as each test scripts it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/platform/unique_fd.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/socket_client/socket_client.hpp"
#include "tests/support/memory_settings_files.hpp"

namespace probes_test {

namespace cfg = zeb_common::config;
namespace protos = zeb_common::protos;

struct OptionsRig {
  records_test::Rig rig;
  cfg::OptionMap override_map;
  cfg::OptionMap default_map;
  cfg::ServerState servers;
  cfg::ConfigStore* store = nullptr;
  // Declared after the maps, the server state and `rig` that it is built from, so it is destroyed
  // before them.
  std::unique_ptr<cfg::OptionAccess> access;

  OptionsRig() {
    store = &rig.make();
    access = std::make_unique<cfg::OptionAccess>(*store, override_map, default_map, servers, "rs.example.net");
  }
  cfg::Config2 config2() { return store->get_config2(); }
  zeb_common::socket_client::StreamEnv stream_env() {
    zeb_common::socket_client::StreamEnv env;
    // The callbacks look the option up when they are called, so a value written after the
    // environment was made still counts. They hold `this`, so the rig must stay in place and
    // outlive the environment.
    env.ws.get_option = [this](std::string_view key) { return access->get_option(key); };
    env.ws.get_rendezvous_server = [this] { return access->get_rendezvous_server(); };
    env.get_socks = [this] { return access->get_socks(); };
    return env;
  }
};

// A loopback TCP listener on an ephemeral port.
inline sys::UniqueFd listen_on(std::uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed `socket` needs no check of its own, because `bind` then fails on the bad descriptor.
  // Callers see an invalid descriptor in each of these cases.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) return {};
  return fd;
}
inline std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Frames of the length-prefix codec, written here from its definition.
inline std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  // The low two bits count the extra header bytes and the length stands above them, low byte
  // first. A payload of 100 bytes gives (100 << 2) | 1 = 0x191, sent as 0x91 0x01. One byte leaves
  // six bits for the length, hence the first limit of 0x40.
  std::uint32_t header = n < 0x40 ? (n << 2) : n < 0x4000 ? (n << 2) | 1 : n < 0x400000 ? (n << 2) | 2 : (n << 2) | 3;
  const int bytes = (header & 3) + 1;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// A TCP read may return fewer bytes than asked, so this loops until `n` is used up. The 5 s limit
// holds for each wait, not for the whole; a timeout, an error or a closed connection gives false.
inline bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
inline std::optional<std::vector<std::uint8_t>> read_frame(int fd) {
  std::uint8_t first = 0;
  if (!read_exact(fd, &first, 1)) return std::nullopt;
  std::uint32_t header = first;
  // For 0x91 this is 1, so one more byte follows; 0x01 makes the header 0x191, and shifting out
  // the two low bits gives back 100.
  const int more = first & 3;
  for (int i = 1; i <= more; ++i) {
    std::uint8_t b = 0;
    if (!read_exact(fd, &b, 1)) return std::nullopt;
    header |= static_cast<std::uint32_t>(b) << (8 * i);
  }
  std::vector<std::uint8_t> payload(header >> 2);
  if (!payload.empty() && !read_exact(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}
inline void send_envelope(int fd, const protos::RendezvousEnvelope& envelope) {
  auto bytes = frame(protos::write_rendezvous_envelope(envelope));
  (void)!::write(fd, bytes.data(), bytes.size());
}

// A rendezvous test server on two loopback ports, `port` and `port - 1`
// (server 1 and the NAT test's server 2). Each accepted connection reads one
// request and is answered by the port's script: the envelopes to send (an
// empty list closes the connection without a reply).
class RendezvousTestServer {
 public:
  using Script = std::function<std::vector<protos::RendezvousEnvelope>(const protos::RendezvousEnvelope& request)>;

  RendezvousTestServer() {
    // The kernel picks the first port, and the one below it may be taken, so the pair is tried up
    // to 50 times. After that `ready()` stays false and no threads are started.
    for (int attempt = 0; attempt < 50 && !ready(); ++attempt) {
      listeners_[0] = listen_on(0);
      if (!listeners_[0].valid()) continue;
      const std::uint16_t port = port_of(listeners_[0].get());
      // For port 1 the neighbour would be 0, which asks the kernel for some free port and not for
      // a neighbour. `port_of` gives 0 on failure, and subtracting from that would wrap to 65535.
      if (port < 2) continue;
      listeners_[1] = listen_on(static_cast<std::uint16_t>(port - 1));
    }
    if (!ready()) return;
    // The threads read `listeners_` without a lock, so they start after both sockets are in place.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  ~RendezvousTestServer() {
    stop_ = true;
    // The threads use the members below, so they must have ended before those are destroyed.
    for (auto& t : threads_) t.join();
  }
  bool ready() const { return listeners_[0].valid() && listeners_[1].valid(); }
  std::uint16_t port() const { return port_of(listeners_[0].get()); }
  std::string server1() const { return "127.0.0.1:" + std::to_string(port()); }

  void script(int server, Script s) {
    std::lock_guard lock(mutex_);
    scripts_[server] = std::move(s);
  }
  int accepted(int server) const { return accepted_[server]; }
  std::vector<protos::RendezvousEnvelope> requests(int server) {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can read it while the server threads go on
    // recording.
    return requests_[server];
  }

  static protos::RendezvousEnvelope nat_response(std::int32_t port,
                                                 std::optional<protos::ServerConfigUpdate> update = std::nullopt) {
    return {.payload = protos::NatTestResponse{.port = port, .config_update = std::move(update)}};
  }
  static protos::RendezvousEnvelope key_exchange() {
    return {.payload = protos::KeyExchangeMessage{.keys = {protos::Bytes(32, 7)}}};
  }
  // Answers every request with `port`.
  void answer_all(int server, std::int32_t port) {
    script(server, [port](const protos::RendezvousEnvelope&) { return std::vector{nat_response(port)}; });
  }

 private:
  void serve(int i) {
    while (!stop_) {
      pollfd p{listeners_[i].get(), POLLIN, 0};
      // The short timeout lets an idle thread notice `stop_` within about 50 ms.
      if (::poll(&p, 1, 50) != 1) continue;
      sys::UniqueFd conn(::accept4(listeners_[i].get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      // Counted before anything is read, so a connection that sends no usable request counts as
      // well.
      ++accepted_[i];
      auto bytes = read_frame(conn.get());
      if (!bytes) continue;
      auto request = protos::parse_rendezvous_envelope(*bytes);
      if (!request) continue;
      Script script;
      {
        std::lock_guard lock(mutex_);
        requests_[i].push_back(*request);
        // The script is copied and then run outside the lock, so a slow one does not hold up
        // `script()` or `requests()`. The request is recorded before the reply goes out, so a test
        // that has its reply finds the request here.
        script = scripts_[i];
      }
      if (!script) continue;
      const auto replies = script(*request);
      if (replies.empty()) continue;  // closed without a reply
      for (const auto& reply : replies) send_envelope(conn.get(), reply);
      // Wait for the client to close, so replies are not cut short by a reset.
      std::uint8_t sink[64];
      pollfd c{conn.get(), POLLIN, 0};
      if (::poll(&c, 1, 5000) == 1) (void)!::read(conn.get(), sink, sizeof sink);
    }
  }

  // Index 0 is server 1 and index 1 is server 2; `accepted_`, `scripts_` and `requests_` use the
  // same index.
  sys::UniqueFd listeners_[2];
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_[2]{0, 0};
  std::mutex mutex_;
  Script scripts_[2];
  std::vector<protos::RendezvousEnvelope> requests_[2];
};

}  // namespace probes_test
