// Making TCP framed streams: targets, resolved addresses in turn, time-outs
// per address, and the sockets they are made of.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/libs/zeb_common/src/tcp/loopback.hpp"

using namespace tcp_test;
using namespace zeb_common::tcp;
using zeb_common::IoErrorKind;
using zeb_common::IoResult;
using Clock = std::chrono::steady_clock;

namespace {

// Hands out a fixed list of addresses and remembers what it was asked.
struct FixedResolver {
  // Returned in this order; the connect tests depend on it, as the addresses are tried from first
  // to last.
  std::vector<Endpoint> addresses;
  std::string asked_host;
  std::uint16_t asked_port = 0;
  // When set, the lookup fails with this error and the address list is not used.
  std::optional<zeb_common::IoError> failure;

  // The callable holds a pointer to this object, so the object must outlive each connect that uses
  // it. Changes made to addresses or failure after this call are still seen.
  Resolver resolver() {
    return [this](std::string host, std::uint16_t port) -> asio::awaitable<IoResult<std::vector<Endpoint>>> {
      // Recorded before the failure is looked at, so a test can tell a lookup that failed from one
      // that was never made.
      asked_host = host;
      asked_port = port;
      if (failure) co_return std::unexpected(*failure);
      co_return addresses;
    };
  }
};

// The kind is Other whatever happened on the single addresses; a refusal or a time-out does not
// show through here. ASSERT_FALSE leaves only this helper, so the calling test goes on after a
// mismatch.
void expect_failed_to_connect(const IoResult<TcpFramedStream>& r, const std::string& target) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(r.error().message, "Failed to connect to " + target);
}

// The coroutine has finished by the time its result is returned, so passing the resolver and the
// target by reference is fine.
IoResult<TcpFramedStream> connect(asio::io_context& io, const Resolver& resolve, const std::string& target,
                                  std::uint64_t timeout_ms) {
  return run_until_idle(io, framed_stream_new(resolve, target, std::nullopt, timeout_ms));
}

}  // namespace

TEST(TcpConnect, EveryTargetFormReachesTheListener) {
  asio::io_context io;
  Listener listener = Listener::open();
  ASSERT_TRUE(listener.fd.valid());
  const std::string port = std::to_string(listener.endpoint.port());
  for (const std::string& target : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(target);
    auto stream = run_until_idle(io, framed_stream_new(target, std::nullopt, 2000));
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    // The kernel finishes the handshake from the listen queue, so the connect above succeeds
    // before accept is called, all in one thread.
    sys::UniqueFd server = listener.accept();
    // What the server sees as its peer has to be what the stream calls its own address; this shows
    // that the accepted connection belongs to this very stream.
    EXPECT_EQ(peer_of(server.get()), stream->local_addr());
    EXPECT_TRUE(stream->local_addr().address().is_v4());
  }
  auto by_address = run_until_idle(io, framed_stream_new(listener.endpoint, std::nullopt, 2000));
  ASSERT_TRUE(by_address.has_value()) << by_address.error().message;
  // The accepted descriptor is a temporary that lives to the end of the full expression, long
  // enough for peer_of to use it.
  EXPECT_EQ(peer_of(listener.accept().get()), by_address->local_addr());

  Listener v6 = Listener::open("::1");
  // The IPv4 forms have been checked by now, so a machine without ::1 leaves out just the
  // bracketed form.
  if (!v6.fd.valid()) GTEST_SKIP() << "no IPv6 loopback here";
  auto bracketed =
      run_until_idle(io, framed_stream_new("[::1]:" + std::to_string(v6.endpoint.port()), std::nullopt, 2000));
  ASSERT_TRUE(bracketed.has_value()) << bracketed.error().message;
  EXPECT_TRUE(bracketed->local_addr().address().is_v6());
  EXPECT_EQ(peer_of(v6.accept().get()), bracketed->local_addr());
}

TEST(TcpConnect, TargetsThatAreNotHostAndPort) {
  asio::io_context io;
  FixedResolver fixed;
  // Made before failure is set further down; the later change still counts because the callable
  // reads the struct through its pointer.
  const Resolver resolve = fixed.resolver();
  struct Row {
    const char* target;
    const char* message;
  };
  // Without a colon there is no port to parse, hence the other message. 65536 is one more than a
  // 16-bit port can hold, and a letter or a sign makes the text no number.
  for (const Row& row : {Row{"localhost", "invalid socket address"}, Row{"localhost:", "invalid port value"},
                         Row{"localhost:65536", "invalid port value"}, Row{"localhost:8o", "invalid port value"},
                         Row{"localhost:-1", "invalid port value"}}) {
    SCOPED_TRACE(row.target);
    auto r = connect(io, resolve, row.target, 1000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, row.message);
  }
  EXPECT_EQ(fixed.asked_host, "");  // none of them reached the resolver

  // A well-formed target does reach the resolver, and the lookup's own message comes back instead
  // of "Failed to connect to".
  fixed.failure = zeb_common::IoError(IoErrorKind::Other, "failed to lookup address information: no such name");
  auto r = connect(io, resolve, "rendezvous.test:21116", 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to lookup address information: no such name");
  EXPECT_EQ(fixed.asked_host, "rendezvous.test");
  EXPECT_EQ(fixed.asked_port, 21116);
}

TEST(TcpConnect, RefusedEverywhereNamesTheTarget) {
  asio::io_context io;
  RefusingPort refusing;
  const std::string target = "127.0.0.1:" + std::to_string(refusing.endpoint.port());
  auto by_text = run_until_idle(io, framed_stream_new(target, std::nullopt, 2000));
  expect_failed_to_connect(by_text, target);
  // An Endpoint brings no text with it, yet the message has to show the same address:port form as
  // the text target did.
  auto by_address = run_until_idle(io, framed_stream_new(refusing.endpoint, std::nullopt, 2000));
  expect_failed_to_connect(by_address, target);

  // A lookup that succeeds with an empty list ends like a list on which each address failed, not
  // as a lookup error.
  FixedResolver nothing;  // a name without addresses
  auto none = connect(io, nothing.resolver(), "empty.test:1", 2000);
  expect_failed_to_connect(none, "empty.test:1");
}

TEST(TcpConnect, TheNextAddressIsTriedWhenOneRefuses) {
  asio::io_context io;
  RefusingPort refusing;
  Listener listener = Listener::open();
  // The refusing address stands first, so a connection to the listener proves that the refusal did
  // not end the attempt.
  FixedResolver fixed{.addresses = {refusing.endpoint, listener.endpoint}};
  auto stream = connect(io, fixed.resolver(), "two.test:21116", 2000);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_EQ(peer_of(listener.accept().get()), stream->local_addr());
}

TEST(TcpConnect, EachAddressHasItsOwnTimeOut) {
  asio::io_context io;
  // Two hanging ports are needed to tell a limit per address from one for the whole call: a shared
  // 300 ms would be used up before the listener's turn.
  HangingPort first, second;
  Listener listener = Listener::open();
  constexpr std::uint64_t TIMEOUT_MS = 300;

  FixedResolver fixed{.addresses = {first.endpoint(), second.endpoint(), listener.endpoint}};
  const auto start = Clock::now();
  auto stream = connect(io, fixed.resolver(), "slow.test:1", TIMEOUT_MS);
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  // The bound is 2 * 300 = 600 ms. There is no upper bound, as that would depend on how busy the
  // machine is.
  EXPECT_GE(waited, std::chrono::milliseconds(2 * TIMEOUT_MS));  // two full time-outs, then the third address
  EXPECT_EQ(peer_of(listener.accept().get()), stream->local_addr());

  // With no further address to try, the time-out is reported under the general message, not as
  // TimedOut.
  FixedResolver only_hanging{.addresses = {first.endpoint()}};
  const auto again = Clock::now();
  auto failed = connect(io, only_hanging.resolver(), "slow.test:1", TIMEOUT_MS);
  expect_failed_to_connect(failed, "slow.test:1");
  EXPECT_GE(Clock::now() - again, std::chrono::milliseconds(TIMEOUT_MS));

  // A time-out of 0 is a deadline already passed.
  auto at_once = connect(io, only_hanging.resolver(), "slow.test:1", 0);
  expect_failed_to_connect(at_once, "slow.test:1");
}

TEST(TcpConnect, ConnectSocketReportsItsDeadline) {
  asio::io_context io;
  HangingPort hanging;
  // The any address with port 0 leaves the local side to the system. It is IPv4, like the loopback
  // address to be reached.
  auto socket = new_tcp_socket(io.get_executor(), Endpoint(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(socket.has_value());
  auto r = run_until_idle(io, connect_socket(*socket, hanging.endpoint(), deadline_after(100)));
  ASSERT_FALSE(r.has_value());
  // At this level the cause is still visible; framed_stream_new replaces it with "Failed to
  // connect to" and the target.
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().message, "deadline has elapsed");

  RefusingPort refusing;
  // A fresh socket, since the first one already has an unfinished connection attempt on it.
  auto other = new_tcp_socket(io.get_executor(), Endpoint(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(other.has_value());
  auto refused = run_until_idle(io, connect_socket(*other, refusing.endpoint, deadline_after(2000)));
  ASSERT_FALSE(refused.has_value());
  // The deadline is two seconds away, so the refusal is reported as what it is and not as a
  // time-out.
  EXPECT_EQ(refused.error().kind, IoErrorKind::ConnectionRefused);
}

TEST(TcpConnect, NewSocketsAreNonBlockingCloseOnExecAndReusable) {
  asio::io_context io;
  const Endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  auto socket = new_tcp_socket(io.get_executor(), local);
  ASSERT_TRUE(socket.has_value()) << socket.error().message;
  const int fd = socket->native_handle();
  // Close-on-exec is a flag of the descriptor and non-blocking one of the open file, so they are
  // read with two different commands.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &len), 0);
    EXPECT_EQ(value, 1) << option;
  }
  EXPECT_EQ(endpoint_of(fd).address(), local.address());
  // Port 0 was asked for; a real port here shows that the socket is bound before any connect.
  EXPECT_NE(endpoint_of(fd).port(), 0);

  // An address that is not this machine's cannot be bound (nothing is sent).
  auto foreign = new_tcp_socket(io.get_executor(), Endpoint(asio::ip::make_address("192.0.2.1"), 0));
  ASSERT_FALSE(foreign.has_value());
  // The error comes from the system, which the os flag and the "os error" text both show.
  EXPECT_TRUE(foreign.error().os);
  EXPECT_NE(foreign.error().message.find("os error"), std::string::npos) << foreign.error().message;
}

TEST(TcpConnect, TwoStreamsShareOneLocalAddress) {
  // The NAT test talks to two servers from the same local port.
  asio::io_context io;
  // Two listeners, because two connections from one local address must differ in the remote one;
  // the same target twice would clash.
  Listener a = Listener::open(), b = Listener::open();
  auto first =
      run_until_idle(io, framed_stream_new(a.target(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), 2000));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The system chose this port for the first stream. That stream stays open below, so the second
  // has to bind a port in use, which needs the reuse options checked in the test above.
  const Endpoint shared = first->local_addr();
  auto second = run_until_idle(io, framed_stream_new(b.target(), shared, 2000));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->local_addr(), shared);
  EXPECT_EQ(peer_of(a.accept().get()), shared);
  EXPECT_EQ(peer_of(b.accept().get()), shared);
}
