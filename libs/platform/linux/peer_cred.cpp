/*
 * Asks the kernel who is at the other end of a local socket and who owns a file, turning failed
 * queries into an empty optional.
 */
#include "libs/platform/peer_cred.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace sys {

namespace {
std::optional<ucred> read_peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
  return cred;
}
}  // namespace

std::optional<std::int32_t> peer_pid(int fd) {
  auto cred = read_peer_cred(fd);
  // The kernel gives pid 0 for a peer that has no number in this pid namespace.
  if (!cred || cred->pid <= 0) return std::nullopt;
  return static_cast<std::int32_t>(cred->pid);
}

std::optional<std::uint32_t> peer_uid(int fd) {
  auto cred = read_peer_cred(fd);
  // The kernel reports the overflow uid when the peer's uid cannot be mapped.
  if (!cred || cred->uid == static_cast<uid_t>(-1)) return std::nullopt;
  return static_cast<std::uint32_t>(cred->uid);
}

std::optional<std::uint32_t> file_owner_uid(const std::string& path) {
  struct stat st {};
  // c_str() ends at the first NUL, so stat would otherwise examine a shorter path.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace sys
