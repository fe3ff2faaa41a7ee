#pragma once
// The interface of the default route and its hardware address, read without
// starting any program.
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/platform/error.hpp"

namespace sys {

// Linux /proc/net/route text: the interface of the default route (destination
// and mask 0, flag up), the lowest metric first. Error "interface not found".
Result<std::string> parse_default_route_interface(std::string_view text);

// The interface of the running system's default route.
Result<std::string> default_route_interface();

// The hardware address text of an interface as the system prints it
// ("a4:83:e7:01:02:03"). Linux: <sys_class_net>/<interface>/address.
Result<std::string> interface_address_text(std::string_view interface,
                                           const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace sys
