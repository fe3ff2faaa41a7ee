/*
 * Finds the home directory from a non-empty HOME, or else from the password database entry of the
 * real user id. The database lookup is repeated with a larger buffer while the entry does not fit.
 */
#include "libs/platform/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace sys {

std::optional<std::string> password_db_home_dir(std::uint32_t uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint < 0 ? 512 : static_cast<std::size_t>(hint);
  // Entries larger than the hint exist (long gecos fields); grow rather than
  // pretend the user has no home.
  constexpr std::size_t kMaxBuffer = 1 << 20;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* result = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result);
    if (rc == EINTR) continue;
    // Doubling from 512 reaches 1 MiB; ERANGE at that size falls through to nullopt.
    if (rc == ERANGE && size < kMaxBuffer) {
      size *= 2;
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buffer, so it is copied before buffer goes.
    return std::string(result->pw_dir);
  }
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home);
  }
  return password_db_home_dir(static_cast<std::uint32_t>(getuid()));
}

}  // namespace sys
