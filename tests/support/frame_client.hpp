#pragma once
// A blocking client of the local IPC framing, written apart from the
// service's own connection code: 1- to 4-byte little-endian headers whose low
// two bits give the header length minus one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace handler_test {

inline int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  path.copy(addr.sun_path, path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string frame_header(std::size_t n) {
  std::uint32_t v;
  int len;
  if (n <= 0x3f) {
    v = static_cast<std::uint32_t>(n << 2);
    len = 1;
  } else if (n <= 0x3fff) {
    v = static_cast<std::uint32_t>(n << 2 | 1);
    len = 2;
  } else if (n <= 0x3fffff) {
    v = static_cast<std::uint32_t>(n << 2 | 2);
    len = 3;
  } else {
    v = static_cast<std::uint32_t>(n << 2 | 3);
    len = 4;
  }
  std::string out;
  for (int i = 0; i < len; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool send_frame(int fd, std::string_view payload) {
  return write_all(fd, frame_header(payload.size()) + std::string(payload));
}

// Reads exactly n bytes within timeout_ms; false on end, error or time-out.
inline bool read_exact(int fd, char* out, std::size_t n, int timeout_ms) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The next frame's payload; none when the peer closed, failed or was silent.
inline std::optional<std::string> read_frame(int fd, int timeout_ms = 5000) {
  unsigned char first;
  if (!read_exact(fd, reinterpret_cast<char*>(&first), 1, timeout_ms)) return std::nullopt;
  int len = (first & 3) + 1;
  std::uint32_t v = first;
  for (int i = 1; i < len; ++i) {
    unsigned char b;
    if (!read_exact(fd, reinterpret_cast<char*>(&b), 1, timeout_ms)) return std::nullopt;
    v |= std::uint32_t{b} << (8 * i);
  }
  std::string payload(v >> 2, '\0');
  if (!payload.empty() && !read_exact(fd, payload.data(), payload.size(), timeout_ms)) return std::nullopt;
  return payload;
}

// True when the peer closed the connection (end of stream within timeout_ms).
inline bool peer_closed(int fd, int timeout_ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace handler_test
