#pragma once
// Moves the process into a network namespace of its own with only loopback
// up (once per process): peers found there are this machine's, and ports
// are the process's alone. Tests and benchmarks that need root use it.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace test_support {

// The reason it could not, or nothing.
inline std::optional<std::string> enter_loopback_namespace() {
  static const std::optional<std::string> outcome = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    const int error = errno;
    ::close(fd);
    if (!up) return std::string("bringing up lo: ") + std::strerror(error);
    return std::nullopt;
  }();
  return outcome;
}

}  // namespace test_support
