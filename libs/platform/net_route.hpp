#pragma once
// The interface of the default route and its hardware address, read without
// starting any program.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sys {

// Linux /proc/net/route text: the interface of the default route (destination
// and mask 0, flag up), the lowest metric first. Error "interface not found".
std::expected<std::string, std::string> parse_default_route_interface(std::string_view text);

// The interface of the running system's default route.
std::expected<std::string, std::string> default_route_interface();

// The hardware address text of an interface as the system prints it
// ("a4:83:e7:01:02:03"). Linux: <sys_class_net>/<interface>/address.
std::expected<std::string, std::string> interface_address_text(
    std::string_view interface, const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace sys
