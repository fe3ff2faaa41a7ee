#pragma once
// Facts about the host that the configuration store names things after: the
// effective user's name, the host name and the link-layer addresses of the
// network interfaces.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/platform/error.hpp"

namespace sys {

using MacAddress = std::array<std::uint8_t, 6>;

class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // The user-database name of the effective user id.
  virtual Result<std::string> effective_user_name() = 0;
  // The host name as the system holds it: at most 255 bytes, cut at the first
  // NUL; the bytes are not checked for any encoding.
  virtual Result<std::string> host_name() = 0;
  // Every six-byte link-layer address of the interface list, in the order the
  // system gives it (all-zero addresses included).
  virtual Result<std::vector<MacAddress>> link_layer_addresses() = 0;
};

// Linux: getpwuid_r(geteuid()), gethostname, getifaddrs with AF_PACKET.
std::shared_ptr<HostInfo> system_host_info();

}  // namespace sys
