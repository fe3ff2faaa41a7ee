/*
 * Splits the kernel's copy of this process's command line at its NUL bytes, keeping empty
 * arguments.
 */
#include "libs/platform/process_args.hpp"

#include <fstream>
#include <iterator>

namespace sys {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    // A last argument without a terminator runs to the end of the content.
    if (end == std::string::npos) end = content.size();
    args.emplace_back(content.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace sys
