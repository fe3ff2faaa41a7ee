#pragma once
// The file-system path of the running executable (not argv[0]: the file the
// kernel actually runs), as the bundle's resources are found beside it.
#include <expected>
#include <string>
#include <system_error>

namespace sys {

// Linux: the target of /proc/self/exe, as the kernel reports it (not
// canonicalised); the error is the OS error of reading the link.
std::expected<std::string, std::error_code> executable_path();

}  // namespace sys
