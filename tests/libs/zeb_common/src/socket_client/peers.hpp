#pragma once
// The tests' own loopback peers for message streams: an echo server (the
// far end of every tunnel) and a scripted proxy that answers one connection
// with given bytes. Both are threads with blocking sockets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/platform/unique_fd.hpp"

namespace stream_test {

using Endpoint = boost::asio::ip::tcp::endpoint;

// A listening socket on `address` port 0.
inline sys::UniqueFd listen_on(const char* address, Endpoint& bound) {
  const auto addr = boost::asio::ip::make_address(address);
  const Endpoint ep(addr, 0);
  sys::UniqueFd fd(::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd.get(), 16) != 0)
    return {};
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  ::getsockname(fd.get(), bound.data(), &len);
  bound.resize(len);
  return fd;
}

// Accepts connections on a thread until destroyed; each is handed to
// `serve` on a thread of its own. Counts what it accepted.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve, const char* address = "127.0.0.1")
      : serve_(std::move(serve)) {
    fd_ = listen_on(address, endpoint_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        accepted_++;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  int port() const { return endpoint_.port(); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  sys::UniqueFd fd_;
  Endpoint endpoint_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Echoes every byte until the peer closes.
inline void echo(int fd) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::send(fd, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return;
      done += w;
    }
  }
}

// Reads until the empty line of a request head (or the end), into `seen`.
inline void read_head(int fd, std::string& seen) {
  char c;
  while (!seen.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) seen += c;
}

inline void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace stream_test
