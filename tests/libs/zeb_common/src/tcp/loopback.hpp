// The tests' own loopback peers: plain blocking sockets on ephemeral ports,
// driven from the test thread or a helper thread.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/unique_fd.hpp"
#include "libs/zeb_common/src/bytes_codec/cipher.hpp"
#include "libs/zeb_common/src/tcp/tcp.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/loopback_socket.hpp"

namespace tcp_test {

namespace asio = boost::asio;
using zeb_common::tcp::Endpoint;

using test_support::bound_socket;
using test_support::run_until_idle;

// The socket's own address (getsockname) or its peer's (getpeername).
inline Endpoint address_of(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  // Goes in as the room available and comes back as the real address size, which differs between
  // IPv4 and IPv6.
  socklen_t len = sizeof ss;
  EXPECT_EQ(get(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  Endpoint e;
  // The copied bytes include the address family, so the same code serves both.
  std::memcpy(e.data(), &ss, len);
  e.resize(len);
  return e;
}
inline Endpoint endpoint_of(int fd) { return address_of(fd, ::getsockname); }
inline Endpoint peer_of(int fd) { return address_of(fd, ::getpeername); }

struct Listener {
  sys::UniqueFd fd;
  Endpoint endpoint;

  static Listener open(const char* address = "127.0.0.1", int backlog = 16) {
    Listener l;
    l.fd = bound_socket(address, backlog);
    // Without a socket, for example for ::1 on a machine without IPv6, the endpoint stays at its
    // default; callers check fd.valid() first.
    if (l.fd.valid()) l.endpoint = endpoint_of(l.fd.get());
    return l;
  }
  // Always names the IPv4 loopback, so a listener opened on another address needs its target built
  // by the caller.
  std::string target() const { return "127.0.0.1:" + std::to_string(endpoint.port()); }
  // Blocks until a connection is queued, so connect first or call it from another thread.
  sys::UniqueFd accept() const {
    sys::UniqueFd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(c.valid());
    // Small writes go out at once instead of being gathered, which the byte-by-byte test counts
    // on.
    int one = 1;
    ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }
};

// A port on which nothing listens: bound, so no one else takes it meanwhile.
struct RefusingPort {
  sys::UniqueFd fd = bound_socket("127.0.0.1", -1);
  // Initialised from fd, which therefore has to be declared first.
  Endpoint endpoint = endpoint_of(fd.get());
};

// An address whose connection attempts never complete: a listener whose
// accept queue is full drops further handshakes.
struct HangingPort {
  // On Linux a backlog of 0 still lets one connection into the queue.
  Listener listener = Listener::open("127.0.0.1", 0);
  // Held as long as the port is used; nobody accepts them, so the queue stays full.
  std::vector<sys::UniqueFd> fillers;
  HangingPort() {
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because a connect to the full queue would otherwise hang the constructor.
      // For the same reason the result is ignored: an attempt in progress is expected.
      sys::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(c.get(), listener.endpoint.data(), static_cast<socklen_t>(listener.endpoint.size()));
      fillers.push_back(std::move(c));
    }
    ::usleep(50'000);  // let the first handshake reach the queue
  }
  const Endpoint& endpoint() const { return listener.endpoint; }
};

inline void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. A peer that has gone gives a failed
    // assertion and not a signal.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

// Returns fewer bytes and records a failure if the connection ends early. With n = 0 it does not
// touch the socket, which the empty payloads need.
inline std::vector<std::uint8_t> read_exact(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got <= 0) {
      ADD_FAILURE() << "peer read ended after " << done << " of " << n << " bytes";
      out.resize(done);
      return out;
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

// The frame header, written out independently of the codec.
inline std::vector<std::uint8_t> header_for(std::size_t n) {
  const std::size_t len = n < 64 ? 1 : n < 16384 ? 2 : n < 4194304 ? 3 : 4;
  // The low two bits hold the header length minus one. For 300 the length is 2 and v is 1200 + 1 =
  // 1201, or 0x04b1, sent low byte first as b1 04. Payloads must stay below 2^30 bytes.
  const std::uint32_t v = static_cast<std::uint32_t>(n << 2) | static_cast<std::uint32_t>(len - 1);
  std::vector<std::uint8_t> h;
  for (std::size_t i = 0; i < len; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return h;
}

inline std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
  auto out = header_for(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // Without the last term the pattern would repeat every 256 bytes, and a lost block of that size
  // could go unnoticed; with it, byte 256 is seed + 1 and not seed.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// Raw secretbox with the frame nonce of sequence number `seq`.
inline std::vector<std::uint8_t> seal(const zeb_common::SecretBytes& key, std::uint64_t seq,
                                      const std::vector<std::uint8_t>& plain) {
  // The authentication tag adds 16 bytes in front of the ciphertext, so a payload of 5 becomes 21.
  std::vector<std::uint8_t> out(plain.size() + crypto_secretbox_MACBYTES);
  const auto nonce = zeb_common::bytes_codec::frame_nonce(seq);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(), key.data());
  return out;
}

inline std::optional<std::vector<std::uint8_t>> open_sealed(const zeb_common::SecretBytes& key, std::uint64_t seq,
                                                            const std::vector<std::uint8_t>& sealed) {
  // Checked before the subtraction below, which would wrap round for shorter input.
  if (sealed.size() < crypto_secretbox_MACBYTES) return std::nullopt;
  std::vector<std::uint8_t> out(sealed.size() - crypto_secretbox_MACBYTES);
  const auto nonce = zeb_common::bytes_codec::frame_nonce(seq);
  // A wrong key, another sequence number or a changed byte all end here, with no plaintext
  // returned.
  if (crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

inline zeb_common::SecretBytes test_key() {
  // Calling it again is harmless: it returns 1 when the library is already set up, and only a
  // negative value is a failure.
  if (sodium_init() < 0) std::abort();
  zeb_common::SecretBytes k(32);
  // Fixed bytes from 0x40 to 0x5f, so both ends of a test get the same key.
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

}  // namespace tcp_test
