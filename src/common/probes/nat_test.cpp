#include "src/common/probes/nat_test.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "libs/platform/thread.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/address/address.hpp"
#include "src/common/probes/runtime.hpp"

namespace libquillmar::common {

namespace asio = boost::asio;
namespace cfg = zeb_common::config;
namespace protos = zeb_common::protos;
namespace zlog = zeb_common::log;
using zeb_common::stream::MessageStream;

namespace {

constexpr std::string_view LOG = "libquillmar::common";
// Applies to each read, so next_non_key_exchange_message can wait nearly 36 seconds when a
// key-exchange message arrives late.
constexpr std::uint64_t NAT_READ_TIMEOUT_MS = 18000;
constexpr std::size_t MAX_SERVER_TEXT = 255;

const char* nat_type_name(std::int32_t type) {
  switch (type) {
    case cfg::ASYMMETRIC: return "ASYMMETRIC";
    case cfg::SYMMETRIC: return "SYMMETRIC";
    default: return "UNKNOWN_NAT";
  }
}

// The comma is not among the accepted characters: join separates the stored servers with it, so
// one text cannot turn into two entries.
bool storable_server_text(std::string_view text) {
  if (text.empty() || text.size() > MAX_SERVER_TEXT) return false;
  for (unsigned char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

// The separator test looks at `out`, not at a position, which works because storable texts are
// never empty.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// The NAT test's reply is not authenticated: only plain server texts reach the store.
void store_config_update(cfg::OptionAccess& options, const protos::ServerConfigUpdate& update) {
  auto servers = storable_server_texts(update.rendezvous_servers);
  if (const auto dropped = update.rendezvous_servers.size() - servers.size(); dropped != 0) {
    zlog::warn(LOG, "Dropped {} rendezvous server text(s) of the NAT test reply that are not host[:port]", dropped);
  }
  // The serial is stored together with the list, and test_nat_type sends the stored serial in its
  // request.
  options.set_option("rendezvous-servers", join(servers));
  options.set_serial(update.serial);
}

// True means direct connections: no proxy, and "allow-websocket" is anything but exactly "Y".
bool network_mode(cfg::OptionAccess& options) {
  return !options.get_socks() && options.get_option("allow-websocket") != "Y";
}

}  // namespace

// Allocated once and never freed, so a detached thread can still use the flag while the process
// exits.
std::atomic<bool>& NAT_TEST_RUNNING() {
  static auto* running = new std::atomic<bool>(false);
  return *running;
}

// refresh_proxy_settings stays empty here; nat_test_thread checks for that before calling it.
NatTestEnv NatTestEnv::process() {
  NatTestEnv env;
  env.options = &cfg::process_option_access();
  env.stream = zeb_common::socket_client::StreamEnv::process();
  env.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  env.running = &NAT_TEST_RUNNING();
  return env;
}

ProbeEnv ProbeEnv::process() {
  ProbeEnv env;
  env.nat = NatTestEnv::process();
  env.ipv6 = Ipv6Env::process();
  env.start_thread = [](std::function<void()> body) { return sys::spawn_thread("", std::nullopt, std::move(body)); };
  return env;
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit units[] = {{1000000000, "s"}, {1000000, "ms"}, {1000, "µs"}, {1, "ns"}};
  for (const auto& unit : units) {
    // The last row takes whatever is left, so 0 and negative durations come out as "0ns".
    if (ns < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const auto rest = ns % unit.size; rest != 0) {
      std::string digits = std::to_string(rest);
      // Restores the leading zeros that to_string drops. For 1050000000 ns the rest is 50000000,
      // eight digits where the unit needs nine, so one zero goes in front; with the trailing zeros
      // gone the text is "1.05s".
      digits.insert(0, std::to_string(unit.size).size() - 1 - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + unit.name;
  }
  return "0ns";
}

// The cap holds once reached: 255 gives 511, cut to 300, and 300 gives 601, cut to 300 again.
std::chrono::seconds next_nat_test_pause(std::chrono::seconds previous) {
  const auto next = 2 * previous.count() + 1;
  return std::chrono::seconds(next < 300 ? next : 300);
}

std::vector<std::string> storable_server_texts(const std::vector<std::string>& servers) {
  std::vector<std::string> kept;
  for (const auto& server : servers) {
    if (storable_server_text(server)) kept.push_back(server);
  }
  return kept;
}

asio::awaitable<std::optional<protos::RendezvousEnvelope>> next_non_key_exchange_message(
    MessageStream& stream, std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t timeout = timeout_ms.value_or(NAT_READ_TIMEOUT_MS);
  for (int read = 0; read < 2; ++read) {
    auto next = co_await zeb_common::stream::stream_next_timeout(stream, timeout);
    // A failed read and a missing message both end as none, so the caller cannot tell a time-out
    // from a closed stream.
    if (!next || !*next) co_return std::nullopt;
    auto envelope = protos::parse_rendezvous_envelope((*next)->span());
    if (!envelope) co_return std::nullopt;
    if (!envelope->get_if<protos::KeyExchangeMessage>()) co_return std::move(*envelope);
  }
  co_return std::nullopt;
}

std::string local_ip_text(const asio::ip::address& address) {
  if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  return address.to_string();
}

asio::awaitable<sys::Result<bool>> test_nat_type(NatTestEnv& env) {
  zlog::info(LOG, "Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  auto& options = *env.options;
  const std::string server1 = options.get_rendezvous_server();
  const std::string servers[] = {server1, offset_port(server1, -1)};
  protos::RendezvousEnvelope request{.payload = protos::NatTestRequest{.serial = options.get_serial()}};
  std::int32_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string& server = servers[i];
    auto target = server;
    std::optional<zeb_common::stream::Endpoint> local;
    auto connected = co_await zeb_common::socket_client::connect_tcp_direct_or_proxy(env.stream, std::move(target),
                                                                                     local, CONNECT_TIMEOUT_MS);
    QM_CO_TRY(auto stream, std::move(connected));
    if (i == 0) {
      if (auto address = stream.local_addr()) options.set_option("local-ip-addr", local_ip_text(address->address()));
    }
    auto message = request;
    auto sent = co_await zeb_common::stream::stream_send(stream, std::move(message));
    QM_CO_TRY_VOID(sent);
    std::optional<std::uint64_t> no_timeout;
    auto reply = co_await next_non_key_exchange_message(stream, no_timeout);
    if (!reply) break;  // server 2 is not asked when server 1 is silent
    if (const auto* response = reply->get_if<protos::NatTestResponse>()) {
      zlog::debug(LOG, "Got nat response from {}: port={}", server, response->port);
      ports[i] = response->port;
      if (response->config_update) store_config_update(options, *response->config_update);
    }
  }
  if (ports[0] < 1 || ports[1] < 1) co_return false;
  const std::int32_t type = ports[0] == ports[1] ? cfg::ASYMMETRIC : cfg::SYMMETRIC;
  options.set_nat_type(type);
  zlog::info(LOG, "Tested nat type: {} in {}", nat_type_name(type),
             duration_text(std::chrono::steady_clock::now() - start));
  co_return true;
}

namespace {

// `outcome` refers to a local of nat_test_thread, which stays valid because run_on_own_runtime
// blocks until the coroutine is done. An exception is dropped by `detached` and leaves the initial
// false, so it counts as no answer.
asio::awaitable<void> one_attempt(NatTestEnv& env, sys::Result<bool>& outcome) {
  outcome = co_await test_nat_type(env);
}

}  // namespace

void nat_test_thread(NatTestEnv env) {
  auto& running = *env.running;
  // exchange returns the old value: a thread that finds true leaves without clearing a flag that
  // belongs to another. Each later exit must store false, or no further test could run.
  if (running.exchange(true, std::memory_order_acquire)) return;
  // Must come before the options are read, since it may change the proxy and websocket settings
  // tested below.
  if (env.refresh_proxy_settings) env.refresh_proxy_settings();
  auto& options = *env.options;
  if (options.get_socks() || options.get_option("allow-websocket") == "Y") {
    // With a proxy or websocket nothing is measured; SYMMETRIC is stored outright.
    options.set_nat_type(cfg::SYMMETRIC);
    running.store(false, std::memory_order_release);
    return;
  }
  std::chrono::seconds pause{0};
  for (;;) {
    sys::Result<bool> outcome = false;
    run_on_own_runtime(one_attempt(env, outcome));
    if (!outcome) {
      zlog::error(LOG, "test nat: {}", outcome.error().text());
    } else if (*outcome) {
      break;
    }
    // A type known from an earlier run or set elsewhere also ends the loop, so only an unknown
    // type is retried.
    if (options.get_nat_type() != cfg::UNKNOWN_NAT) break;
    pause = next_nat_test_pause(pause);
    env.sleep(pause);
  }
  running.store(false, std::memory_order_release);
}

void spawn_network_probes(ProbeEnv env) {
  auto ipv6 = [ipv6 = env.ipv6] { public_ipv6_thread(ipv6); };
  auto nat = [nat = env.nat] { nat_test_thread(nat); };
  // Each body holds its own copy of its env, so the threads do not depend on the caller's objects.
  for (std::function<void()> body : {std::function<void()>(ipv6), std::function<void()>(nat)}) {
    if (!env.start_thread(std::move(body))) {
      std::fprintf(stderr, "failed to spawn thread\n");
      std::abort();
    }
  }
}

void retest_network_if_mode_changed(bool previous, ProbeEnv env) {
  // Call this after the write: `previous` is compared with the mode the options give now.
  if (network_mode(*env.nat.options) == previous) return;
  spawn_network_probes(std::move(env));
}

}  // namespace libquillmar::common
