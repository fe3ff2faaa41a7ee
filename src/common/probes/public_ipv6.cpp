/*
 * Finds the public IPv6 address in two ways: from the source address the system picks for a
 * connected UDP socket, then from several STUN servers asked at once, whose first good answer
 * replaces the local one. discover_public_ipv6 applies the throttle, runs the local probe and
 * spawns stun_ipv6_race, which starts one stun_query_ipv6 per server and cancels the rest when it
 * ends. Addresses reach PublicIpv6State under its mutex. RaceState and TaskHandle::State have no
 * lock: they rely on all coroutines of a discovery sharing the single-threaded runtime that
 * public_ipv6_thread provides.
 */
#include "src/common/probes/public_ipv6.hpp"

#include <netinet/in.h>
#include <sodium.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/probes/probe_settings.hpp"
#include "src/common/probes/runtime.hpp"
#include "src/common/probes/stun.hpp"

namespace libquillmar::common {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view LOG = "libquillmar::common";
// A longer datagram is cut to this size; its STUN length field then no longer fits, and
// read_binding_response reports an error.
constexpr std::size_t RECEIVE_BUFFER = 256;

std::string socket_address_text(const UdpEndpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Keeps only the number and reads it as a system error, which suits socket calls. Resolver errors
// have a category of their own, so stun_query_ipv6 passes on their message text instead.
sys::Error from_asio(const boost::system::error_code& ec) {
  return sys::Error::from_os(std::error_code(ec.value(), std::system_category()));
}

// The whole socket address: address, port, flow information and scope.
bool same_socket_address(const UdpEndpoint& a, const UdpEndpoint& b) {
  if (a.protocol() != b.protocol() || a.size() != b.size()) return false;
  // Asio's own == compares address, scope and port but not the flow information, hence the
  // comparison by field.
  if (a.protocol() == udp::v6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return a == b;
}

// The port is cleared on the local copy before the lock is taken, which keeps the rule that
// public_addr has port 0.
void store_public_addr(PublicIpv6State& state, UdpEndpoint address) {
  address.port(0);
  std::lock_guard lock(state.mutex);
  state.value.public_addr = address;
}

// The local probe: the source address of a UDP socket "connected" (nothing
// is sent) towards the public resolver.
sys::Result<UdpEndpoint> local_source_address(const UdpEndpoint& target) {
  // Never run: only synchronous calls are made on the socket, and no datagram leaves it.
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(UdpEndpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) socket.connect(target, ec);
  if (ec) return std::unexpected(from_asio(ec));
  // Must follow connect. After the bind alone this would be the unspecified address; connecting
  // makes the system choose a route and with it a source address.
  auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(from_asio(ec));
  return local;
}

bool is_global_unicast_v6(const asio::ip::address& address) {
  // Tests for the top three bits 001, the range 2000::/3. A first byte of 0x26 gives 0x20 and
  // passes; link-local 0xfe gives 0xe0 and loopback gives 0, so both fail.
  return address.is_v6() && (address.to_v6().to_bytes()[0] & 0xe0) == 0x20;
}

// "host:port" or "[literal]:port" into its host and port texts.
std::pair<std::string, std::string> split_host_port(const std::string& server) {
  // The last colon separates the port, so an IPv6 literal needs its brackets: "[::1]:3478" gives
  // "::1" and "3478", while a bare "::1" would be split into ":" and "1". Without a colon the port
  // is empty.
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) return {server, ""};
  std::string host = server.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, server.substr(colon + 1)};
}

// Sends the request now and then every `interval` until cancelled.
asio::awaitable<sys::Result<void>> send_repeatedly(udp::socket& socket, UdpEndpoint server,
                                                   std::vector<std::uint8_t> request,
                                                   std::chrono::milliseconds interval) {
  asio::steady_timer tick(socket.get_executor());
  for (;;) {
    boost::system::error_code ec;
    co_await socket.async_send_to(asio::buffer(request), server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(from_asio(ec));
    tick.expires_after(interval);
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation shows up as an error of the send or the wait, so this function returns nothing
    // but errors.
    if (ec) co_return std::unexpected(from_asio(ec));
  }
}

// The first answer of the server to our transaction; other datagrams are skipped.
asio::awaitable<sys::Result<UdpEndpoint>> receive_answer(udp::socket& socket, UdpEndpoint server,
                                                         stun::TransactionId id) {
  std::array<std::uint8_t, RECEIVE_BUFFER> buffer{};
  for (;;) {
    UdpEndpoint source;
    boost::system::error_code ec;
    const std::size_t size =
        co_await socket.async_receive_from(asio::buffer(buffer), source, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(from_asio(ec));
    if (!same_socket_address(source, server)) continue;
    auto reading = stun::read_binding_response(std::span(buffer.data(), size), id);
    // NotOurAnswer keeps the loop listening. A malformed answer that carries our transaction id
    // does end it, with the error.
    if (auto* answer = std::get_if<sys::Result<UdpEndpoint>>(&reading)) co_return std::move(*answer);
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One query's outcome in the race.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& executor, std::size_t queries) : wake(executor), left(queries) {}
  // Serves as deadline and as signal: it expires at race_bound, and a completion handler cancels
  // it to wake the race early.
  asio::steady_timer wake;
  // Queries that have not failed yet. A success does not lower it; the race itself sets it to 0 to
  // tell late handlers that it is over.
  std::size_t left;
  std::optional<std::pair<UdpEndpoint, std::string>> winner;
  std::optional<sys::Error> last_error;
  // Held by pointer because a cancellation_signal cannot be moved and its slot refers to it, so it
  // must stay in place while the vector grows.
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
};

}  // namespace

// Never destroyed, so a detached discovery thread can still lock the mutex while the process
// exits.
PublicIpv6State& PUBLIC_IPV6() {
  static auto* state = new PublicIpv6State();
  return *state;
}

const std::vector<std::string>& DEFAULT_STUN_SERVERS() {
  static const auto* servers = new std::vector<std::string>(probe_settings::stun_servers());
  return *servers;
}

Ipv6Env Ipv6Env::process() {
  Ipv6Env env;
  env.state = &PUBLIC_IPV6();
  env.stun_servers = DEFAULT_STUN_SERVERS();
  boost::system::error_code ec;
  auto resolver = asio::ip::make_address_v6(probe_settings::IPV6_RESOLVER_PROBE, ec);
  // A malformed build setting routes towards loopback, whose source address is never kept.
  env.resolver_probe = UdpEndpoint(ec ? asio::ip::address_v6::loopback() : resolver, 53);
  env.now = [] { return MonotonicClock::now(); };
  return env;
}

asio::awaitable<void> TaskHandle::join() {
  // `done` decides, not the wake-up: cancelling a timer nobody waits on has no effect, so a task
  // that finished before join would otherwise be waited for without end. The timer is set to its
  // maximum and ends only by cancel.
  while (!state_->done) {
    state_->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await state_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<sys::Result<std::pair<UdpEndpoint, std::string>>> stun_query_ipv6(std::string server, Ipv6Env env) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(UdpEndpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return std::unexpected(from_asio(ec));

  auto [host, port] = split_host_port(server);
  udp::resolver resolver(executor);
  auto results = co_await resolver.async_resolve(host, port, udp::resolver::flags(),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(sys::Error(sys::ErrorKind::Other, ec.message()));
  // A resolution may finish after the race gave this query up.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(sys::Error(sys::ErrorKind::Interrupted, "STUN query abandoned"));
  }
  std::optional<UdpEndpoint> target;
  // The resolver may also return IPv4 entries, which this IPv6 socket cannot use; the first IPv6
  // one is taken.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v6()) {
      target = entry.endpoint();
      break;
    }
  }
  if (!target) {
    co_return std::unexpected(
        sys::Error(sys::ErrorKind::NotFound, "Failed to resolve STUN ipv6 server address: " + server));
  }

  stun::TransactionId id;
  // A fresh random id for each query lets receive_answer tell its own reply from stray ones.
  randombytes_buf(id.data(), id.size());
  auto sending = send_repeatedly(socket, *target, stun::binding_request(id), env.retransmit_interval);
  auto answer = receive_answer(socket, *target, id);
  // The bound starts after the name resolution. With the defaults, 10 s against the race's 5 s,
  // the race gives up first.
  auto bound = sleep_for(env.query_bound);
  // The coroutines start only here. The first to return wins and the others are cancelled; a
  // returned error counts too, so a failing send ends the query at once. Index 0 is the answer, 1
  // the sending, 2 the time-out. They use `socket` by reference, so it must outlive this line.
  auto outcome = co_await (std::move(answer) || std::move(sending) || std::move(bound));
  if (outcome.index() == 1) co_return std::unexpected(std::get<1>(outcome).error());
  if (outcome.index() == 2) {
    co_return std::unexpected(sys::Error(sys::ErrorKind::TimedOut, "STUN binding request timed out"));
  }
  auto mapped = std::get<0>(std::move(outcome));
  if (!mapped) co_return std::unexpected(std::move(mapped).error());
  if (!mapped->address().is_v6()) {
    co_return std::unexpected(sys::Error(sys::ErrorKind::InvalidData,
                                         "STUN server returned non-IPv6 address: " + socket_address_text(*mapped)));
  }
  socket.close(ec);
  co_return std::pair(*mapped, std::move(server));
}

asio::awaitable<void> stun_ipv6_race(Ipv6Env env) {
  std::vector<std::string> servers;
  for (const auto& entry : env.stun_servers) {
    // Entries without the prefix are skipped silently; "stun:host:3478" becomes "host:3478".
    if (entry.starts_with("stun:")) servers.push_back(entry.substr(5));
  }
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<RaceState>(executor, servers.size());
  race->wake.expires_after(env.race_bound);
  for (auto& server : servers) {
    race->stops.push_back(std::make_unique<asio::cancellation_signal>());
    auto query = stun_query_ipv6(server, env);
    asio::co_spawn(executor, std::move(query),
                   asio::bind_cancellation_slot(
                       race->stops.back()->slot(),
                       [race](std::exception_ptr failed, sys::Result<std::pair<UdpEndpoint, std::string>> result) {
                         // Results that arrive after a winner or after the deadline must not
                         // change the outcome.
                         if (race->left == 0 || race->winner) return;  // the race is over
                         if (!failed && result) {
                           race->winner = std::move(*result);
                         } else {
                           race->last_error = failed ? sys::Error("STUN query failed") : std::move(result).error();
                           // A failure wakes the race only when it is the last: with three servers
                           // `left` goes 2, 1, 0. A success wakes it at once.
                           if (--race->left != 0) return;
                         }
                         race->wake.cancel();
                       }));
  }
  // With no servers no handler would ever cancel the timer, and the race would sit out its whole
  // bound for nothing.
  if (!servers.empty()) {
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Whatever still runs is abandoned: its socket closes as it unwinds.
  const bool timed_out = !race->winner && race->left != 0;
  race->left = 0;
  // Comes after `left` is 0, so the handlers of the cancelled queries return early and leave
  // last_error alone.
  for (auto& stop : race->stops) stop->emit(asio::cancellation_type::terminal);

  if (race->winner) {
    auto [address, server] = *race->winner;
    address.port(0);
    store_public_addr(*env.state, address);
    zlog::debug(LOG, "Found public IPv6 address via STUN server {}: {}", server, socket_address_text(address));
  } else if (timed_out) {
    zlog::warn(LOG, "No STUN server answered for IPv6 within {}ms", env.race_bound.count());
  } else {
    zlog::error(LOG, "Failed to get public IPv6 address: {}",
                race->last_error ? race->last_error->text() : std::string("no STUN server configured"));
  }
}

asio::awaitable<std::optional<TaskHandle>> discover_public_ipv6(Ipv6Env env) {
  {
    std::lock_guard lock(env.state->mutex);
    const auto now = env.now();
    auto& last = env.state->value.last_check;
    // A reading earlier than last_check counts as too soon as well. With the default interval, a
    // call 59 s after the last is skipped and one at 60 s goes ahead.
    if (last && (now < *last || now - *last < env.min_interval)) co_return std::nullopt;
    // Set under the same lock as the test, so two callers cannot both pass, and before any work,
    // so a failed discovery uses up the interval too.
    last = now;
  }
  // A failed or non-global local probe does not stop the discovery; the STUN race follows in
  // either case.
  if (auto local = local_source_address(env.resolver_probe); !local) {
    zlog::warn(LOG, "Failed to bind IPv6 socket: {}", local.error().text());
  } else if (is_global_unicast_v6(local->address())) {
    auto address = *local;
    address.port(0);
    store_public_addr(*env.state, address);
    zlog::debug(LOG, "Found public IPv6 address locally: {}", socket_address_text(address));
  }
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<TaskHandle::State>(executor);
  auto race = stun_ipv6_race(env);
  asio::co_spawn(executor, std::move(race), [state](std::exception_ptr) {
    // Set even when the race ended by an exception, and before the cancel, so that a woken join
    // sees it and returns.
    state->done = true;
    state->wake.cancel();
  });
  co_return TaskHandle(state);
}

namespace {

asio::awaitable<void> discovery_and_race(Ipv6Env env) {
  // Empty when the throttle skipped the discovery; there is then nothing to wait for.
  auto race = co_await discover_public_ipv6(std::move(env));
  if (race) co_await race->join();
}

}  // namespace

void public_ipv6_thread(Ipv6Env env) { run_on_own_runtime(discovery_and_race(std::move(env))); }

}  // namespace libquillmar::common
