#pragma once
// The argument list the running process was started with, program path first.
#include <string>
#include <vector>

namespace sys {

// As the kernel keeps it for the process (on Linux /proc/self/cmdline); the
// bytes of each argument unchanged. Empty when it cannot be read.
std::vector<std::string> process_arguments();

}  // namespace sys
