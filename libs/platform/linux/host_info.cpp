/*
 * Answers questions about the host from system calls: the name of the effective user, the host
 * name and the six-byte hardware addresses of the network interfaces. A failed call becomes an
 * error that carries its error number and text.
 */
#include "libs/platform/host_info.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sys {
namespace {

// The system's reason alone, as the configuration store logs it.
Error errno_error(int err) { return Error::with_os(std::error_code(err, std::system_category()), std::strerror(err)); }

class LinuxHostInfo final : public HostInfo {
 public:
  Result<std::string> effective_user_name() override {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
      // The entry's strings live in buffer; it doubles until they fit or it has reached 1 MiB.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0) return fail(errno_error(rc));
      // A zero return with a null result means the lookup worked but found no such user.
      if (found == nullptr || found->pw_name == nullptr) {
        return fail(ErrorKind::NotFound, "no user database entry for the effective user id");
      }
      return std::string(found->pw_name);
    }
  }

  Result<std::string> host_name() override {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    // Passing 255 leaves the last zero byte untouched, so the name stays terminated even when it
    // is cut short.
    if (gethostname(buffer, 255) != 0) return fail(errno_error(errno));
    return std::string(buffer, strnlen(buffer, 255));
  }

  Result<std::vector<MacAddress>> link_layer_addresses() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail(errno_error(errno));
    std::vector<MacAddress> out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // Entries can lack an address; those of family AF_PACKET carry the hardware address.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      // The copy below takes exactly six bytes, so other lengths are skipped. Loopback's all-zero
      // address has six and is kept.
      if (ll->sll_halen != 6) continue;
      MacAddress mac{};
      std::memcpy(mac.data(), ll->sll_addr, 6);
      out.push_back(mac);
    }
    freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::shared_ptr<HostInfo> system_host_info() {
  static auto* info = new std::shared_ptr<HostInfo>(std::make_shared<LinuxHostInfo>());
  return *info;
}

}  // namespace sys
