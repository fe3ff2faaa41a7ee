/*
 * Scans an os-release file for its first VERSION_ID line and returns the value without its
 * surrounding quotes.
 */
#include "libs/platform/os_product_version.hpp"

#include <fstream>
#include <string_view>

namespace sys {

std::optional<std::string> os_product_version_from(const std::string& os_release_path) {
  std::ifstream in(os_release_path);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v(line);
    if (!v.starts_with("VERSION_ID=")) continue;
    v.remove_prefix(11);
    // The size check keeps a lone quote from counting as both ends; a quoted "24.04" loses its
    // first and last character.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    if (v.empty()) return std::nullopt;
    // Like the kernel setting, the text ends at a NUL byte.
    return std::string(v.substr(0, v.find('\0')));
  }
  return std::nullopt;
}

std::optional<std::string> os_product_version() { return os_product_version_from("/etc/os-release"); }

}  // namespace sys
