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

std::string errno_text(int err) { return std::strerror(err); }

class LinuxHostInfo final : public HostInfo {
 public:
  std::expected<std::string, std::string> effective_user_name() override {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0) return std::unexpected(errno_text(rc));
      if (found == nullptr || found->pw_name == nullptr) {
        return std::unexpected("no user database entry for the effective user id");
      }
      return std::string(found->pw_name);
    }
  }

  std::expected<std::string, std::string> host_name() override {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    if (gethostname(buffer, 255) != 0) return std::unexpected(errno_text(errno));
    return std::string(buffer, strnlen(buffer, 255));
  }

  std::expected<std::vector<MacAddress>, std::string> link_layer_addresses() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::unexpected(errno_text(errno));
    std::vector<MacAddress> out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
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
