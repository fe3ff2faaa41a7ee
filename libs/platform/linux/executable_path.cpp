#include "libs/platform/executable_path.hpp"

#include <unistd.h>

#include <cerrno>

namespace sys {

std::expected<std::string, std::error_code> executable_path() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace sys
