/*
 * Builds STUN datagrams byte by byte and answers them from a background thread. address_attribute
 * makes an address value, stun_message wraps attributes in a header, and StunResponder passes each
 * received datagram to the installed script, which answers through the responder it is given. The
 * test thread and the serving thread share the script and the recorded requests under one mutex. A
 * test installs its script before the client sends, because a datagram that arrives with no script
 * is recorded but gets no answer.
 */
#pragma once
// STUN messages written here from the standard, and a small STUN responder
// on a loopback UDP port whose answers each test scripts (odd answers,
// silence, a second socket that answers in the server's place).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "libs/platform/unique_fd.hpp"

namespace probes_test {

using Bytes = std::vector<std::uint8_t>;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
inline constexpr std::uint32_t COOKIE = 0x2112A442;

inline void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

struct Attribute {
  std::uint16_t type;
  Bytes value;
};

// A whole message: header with the length of the attributes, then each
// attribute padded to four bytes.
inline Bytes stun_message(std::uint16_t type, const Bytes& transaction, const std::vector<Attribute>& attributes,
                          std::uint32_t cookie = COOKIE) {
  Bytes body;
  for (const auto& a : attributes) {
    put16(body, a.type);
    // The length leaves out the padding: a three byte value is written with length 3 and followed
    // by one zero byte, so the next attribute starts on a multiple of four.
    put16(body, static_cast<unsigned>(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  Bytes out;
  put16(out, type);
  // This length does count the padding but not the 20 byte header.
  put16(out, static_cast<unsigned>(body.size()));
  put16(out, cookie >> 16);
  put16(out, cookie & 0xffff);
  // Copied unchecked; the header comes to 20 bytes only when the caller passes 12 here.
  out.insert(out.end(), transaction.begin(), transaction.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// MAPPED-ADDRESS (plain) or XOR-MAPPED-ADDRESS of `endpoint`.
inline Attribute address_attribute(const UdpEndpoint& endpoint, bool xored, const Bytes& transaction) {
  // Cookie then transaction gives 16 mask bytes, enough for an IPv6 address; IPv4 uses just the
  // first four. A shorter transaction would make the loop below read past the mask.
  Bytes mask{0x21, 0x12, 0xA4, 0x42};
  mask.insert(mask.end(), transaction.begin(), transaction.end());
  Bytes v{0, static_cast<std::uint8_t>(endpoint.address().is_v4() ? 1 : 2)};
  // The port is masked with the upper half of the cookie: 40000 is 0x9C40 and becomes 0xBD52.
  const unsigned port = endpoint.port() ^ (xored ? 0x2112 : 0);
  put16(v, port);
  Bytes addr;
  if (endpoint.address().is_v4()) {
    auto b = endpoint.address().to_v4().to_bytes();
    addr.assign(b.begin(), b.end());
  } else {
    auto b = endpoint.address().to_v6().to_bytes();
    addr.assign(b.begin(), b.end());
  }
  for (std::size_t i = 0; i < addr.size(); ++i) v.push_back(addr[i] ^ (xored ? mask[i] : 0));
  return {static_cast<std::uint16_t>(xored ? 0x0020 : 0x0001), v};
}

inline UdpEndpoint endpoint(const char* address, unsigned short port) {
  return UdpEndpoint(boost::asio::ip::make_address(address), port);
}

inline sys::UniqueFd udp_socket(const char* address) {
  // Port 0 lets the kernel pick a free port, which local_endpoint reads back later.
  const auto ep = endpoint(address, 0);
  sys::UniqueFd fd(::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return {};
  return fd;
}
inline UdpEndpoint local_endpoint(int fd) {
  UdpEndpoint ep;
  // Offers the full capacity so that either address family fits, then shrinks to the size the
  // kernel reported.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  ::getsockname(fd, ep.data(), &len);
  ep.resize(len);
  return ep;
}

// A responder: every datagram received is recorded and handed to the script,
// which sends what it likes through `reply` (from the server's socket) or
// `reply_from_other` (from a second socket of the same host).
class StunResponder {
 public:
  struct Request {
    Bytes bytes;
    UdpEndpoint from;
    Bytes transaction() const { return bytes.size() >= 20 ? Bytes(bytes.begin() + 8, bytes.begin() + 20) : Bytes(); }
  };
  using Script = std::function<void(const Request&, StunResponder&)>;

  explicit StunResponder(const char* address = "::1") : fd_(udp_socket(address)), other_(udp_socket(address)) {
    // Started in the body, not the initialiser list, because serve() uses stop_, mutex_ and
    // script_, which are declared after thread_ and so constructed later.
    if (fd_.valid()) thread_ = std::thread([this] { serve(); });
  }
  ~StunResponder() {
    // serve() sees the flag after at most one poll timeout or the end of a running script. Joining
    // here keeps the sockets and the mutex alive until the thread is done.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return fd_.valid() && other_.valid(); }
  unsigned short port() const { return local_endpoint(fd_.get()).port(); }
  std::string server() const {
    return "[" + local_endpoint(fd_.get()).address().to_string() + "]:" + std::to_string(port());
  }
  void script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void reply(const Bytes& b, const UdpEndpoint& to) { send(fd_.get(), b, to); }
  void reply_from_other(const Bytes& b, const UdpEndpoint& to) { send(other_.get(), b, to); }

 private:
  static void send(int fd, const Bytes& b, const UdpEndpoint& to) {
    (void)::sendto(fd, b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // A timeout or an error leads back to the check of stop_, so 20 ms bounds the wait at
      // shutdown.
      if (::poll(&p, 1, 20) != 1) continue;
      Request r;
      r.bytes.resize(2048);
      socklen_t len = static_cast<socklen_t>(r.from.capacity());
      const ssize_t n = ::recvfrom(fd_.get(), r.bytes.data(), r.bytes.size(), 0, r.from.data(), &len);
      if (n < 0) continue;
      r.bytes.resize(static_cast<std::size_t>(n));
      r.from.resize(len);
      Script s;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the script runs, so a test that has received an answer also finds its
        // request in requests().
        requests_.push_back(r);
        // The script is copied and called outside the lock; it can then call requests() or
        // script() without blocking on the mutex this thread holds.
        s = script_;
      }
      if (s) s(r, *this);
    }
  }

  sys::UniqueFd fd_, other_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Script script_;
  std::vector<Request> requests_;
};

}  // namespace probes_test
