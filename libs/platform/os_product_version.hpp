#pragma once
// The operating system's product version ("14.5"), as the version check
// reports it. Linux stands in with VERSION_ID of /etc/os-release.
#include <optional>
#include <string>

namespace sys {

// The raw bytes of the setting, or nothing when it cannot be read or is empty
// (callers check the encoding).
std::optional<std::string> os_product_version();
// The same from an os-release file of the caller's choosing.
std::optional<std::string> os_product_version_from(const std::string& os_release_path);

}  // namespace sys
