#pragma once
// Plain blocking TCP sockets on ephemeral ports for tests' and benchmarks'
// own loopback peers (no test framework needed).
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "libs/platform/unique_fd.hpp"

namespace test_support {

// A blocking TCP socket bound to `address` port 0; listening unless backlog < 0.
// Invalid when any step fails.
inline sys::UniqueFd bound_socket(const char* address, int backlog) {
  const auto addr = boost::asio::ip::make_address(address);
  const boost::asio::ip::tcp::endpoint ep(addr, 0);
  sys::UniqueFd fd(::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return {};
  if (backlog >= 0 && ::listen(fd.get(), backlog) != 0) return {};
  return fd;
}

// The port the socket is bound to, 0 when it cannot be read.
inline std::uint16_t bound_port(int fd) {
  boost::asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd, ep.data(), &len) != 0) return 0;
  ep.resize(len);
  return ep.port();
}

}  // namespace test_support
