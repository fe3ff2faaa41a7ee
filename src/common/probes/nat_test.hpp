#pragma once
// The NAT-type test (the rendezvous server tells on two ports which external
// port each connection came from) and the network probes that option and
// proxy writes restart.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/socket_client/socket_client.hpp"
#include "src/common/probes/public_ipv6.hpp"

namespace libquillmar::common {

std::atomic<bool>& NAT_TEST_RUNNING();

// What the NAT test reads, stores and waits on; the process's by default.
struct NatTestEnv {
  zeb_common::config::OptionAccess* options = nullptr;
  zeb_common::socket_client::StreamEnv stream;
  // Takes the proxy and "allow-websocket" of the local IPC peer into the
  // local configuration; empty where there is no peer to ask.
  std::function<void()> refresh_proxy_settings;
  // The pause between attempts.
  std::function<void(std::chrono::seconds)> sleep;
  std::atomic<bool>* running = nullptr;

  static NatTestEnv process();
};

// Both probes, and how their threads start.
struct ProbeEnv {
  NatTestEnv nat;
  Ipv6Env ipv6;
  // Starts one detached thread; the reason when it cannot.
  std::function<sys::Result<void>(std::function<void()>)> start_thread;

  static ProbeEnv process();
};

// "1.25s", "340ms", "12µs", "7ns": the largest unit that is at least 1.
std::string duration_text(std::chrono::nanoseconds elapsed);

// The pause after `previous`: 1, 3, 7, ..., 255, then 300 seconds.
std::chrono::seconds next_nat_test_pause(std::chrono::seconds previous);

// The server texts of a config update that may be stored: host[:port] of at
// most 255 bytes of letters, digits, ".", "-", "_", ":" and brackets.
std::vector<std::string> storable_server_texts(const std::vector<std::string>& servers);

// The text of "local-ip-addr": the address alone (RFC 5952 for IPv6),
// without the zone that a link-local socket address carries.
std::string local_ip_text(const boost::asio::ip::address& address);

// The next message, a key-exchange message skipped once; none at the end of
// the stream, on a time-out (18000 ms unless given), a read or parse error,
// or a second key-exchange message.
boost::asio::awaitable<std::optional<zeb_common::protos::RendezvousEnvelope>> next_non_key_exchange_message(
    zeb_common::stream::MessageStream& stream, std::optional<std::uint64_t> timeout_ms);

// One attempt: true when a NAT type was found and stored.
boost::asio::awaitable<sys::Result<bool>> test_nat_type(NatTestEnv& env);
// The test thread's body: one thread at a time, attempts until an answer.
void nat_test_thread(NatTestEnv env);

// Starts the IPv6 discovery and the NAT test, each on a detached thread.
void spawn_network_probes(ProbeEnv env);
// Restarts the probes when the network mode (no_socks_no_websocket) differs
// from `previous`, the mode before an options or proxy write.
void retest_network_if_mode_changed(bool previous, ProbeEnv env);

}  // namespace libquillmar::common
