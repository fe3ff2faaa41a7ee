#include "libs/platform/executable_path.hpp"

#include <system_error>

namespace platform {

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot read /proc/self/exe: " + ec.message());
  return path;
}

}  // namespace platform
