/*
 * Resolves /proc/self/exe to the path of the running program.
 */
#include "libs/platform/executable_path.hpp"

#include <unistd.h>

#include <cerrno>

namespace sys {

Result<std::string> executable_path() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(Error::from_errno(errno));
  // readlink writes no terminator; its count is the length.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace sys
