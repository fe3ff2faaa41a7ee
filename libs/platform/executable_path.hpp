#pragma once
// The file-system path of the running executable (not argv[0]: the file the
// kernel actually runs), as the bundle's resources are found beside it.
#include <string>

#include "libs/platform/error.hpp"

namespace sys {

// Linux: the target of /proc/self/exe, as the kernel reports it (not
// canonicalised); the error is the system error of reading the link
// ("<description> (os error <n>)").
Result<std::string> executable_path();

}  // namespace sys
