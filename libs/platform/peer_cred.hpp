#pragma once
// Credentials of the process at the other end of a connected local socket, and
// the owner of the console device. All values come from the kernel, never from
// the peer's data.
#include <cstdint>
#include <optional>
#include <string>

namespace sys {

// The console device whose owner is the user at the machine.
inline constexpr const char* DEFAULT_CONSOLE_PATH = "/dev/console";

// Process id of the peer; present only when the kernel reports one above 0.
std::optional<std::int32_t> peer_pid(int fd);
// Effective user id of the peer; absent when the query fails.
std::optional<std::uint32_t> peer_uid(int fd);
// Owner uid of the file at `path` (following links); absent when stat fails.
std::optional<std::uint32_t> file_owner_uid(const std::string& path);
// Owner uid of the console device.
inline std::optional<std::uint32_t> console_owner_uid(const std::string& console_path = DEFAULT_CONSOLE_PATH) {
  return file_owner_uid(console_path);
}

}  // namespace sys
