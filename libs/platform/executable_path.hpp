#pragma once
// The file-system path of the running executable (not argv[0]: the file the
// kernel actually runs), as the bundle's resources are found beside it.
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Linux: the target of /proc/self/exe.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace platform
