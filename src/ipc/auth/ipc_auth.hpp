#pragma once
// The peer check of protected IPC postfixes: only root or the console user,
// and only this very executable (or, on "_service", the application's main
// executable or another "service" beside it) may talk to the service.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/platform/error.hpp"
#include "libs/platform/peer_cred.hpp"
#include "libs/platform/proc_table.hpp"
#include "libs/zeb_common/src/lib/interval_counter.hpp"

namespace libquillmar::ipc::ipc_auth {

// "_service", or any postfix whose first 8 bytes are "_uinput_".
bool is_protected_postfix(std::string_view postfix);

struct PeerCredentials {
  std::optional<std::int32_t> pid;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> console_uid;
};

enum class AuthDecision { Accepted, Rejected };

// What the check reads besides the socket; the defaults are the real system.
struct AuthEnv {
  std::string console_path = ::sys::DEFAULT_CONSOLE_PATH;
  // The running executable as the kernel reports it.
  std::function<sys::Result<std::string>()> own_executable;
  // APP_NAME, copied under its read lock.
  std::function<std::string()> app_name;
  // The uid-rejection limiter (5 s); the process-wide one when null.
  zeb_common::IntervalCounter* rejections = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now;
  ::sys::ProcTable procs;
};

// Accepted, or rejected with the warning already logged.
AuthDecision authenticate_ipc_peer(int fd, std::string_view postfix, const AuthEnv& env);
AuthDecision authenticate_ipc_peer(int fd, std::string_view postfix);

// The canonical executable path of a process.
sys::Result<std::string> peer_executable_path(std::int32_t pid, const ::sys::ProcTable& procs);
sys::Result<std::string> peer_executable_path(std::int32_t pid);

// The same file: equal path components, or the same device and inode.
bool same_executable_path(const std::string& a, const std::string& b);

// The peer's effective user id; nothing when the query fails.
std::optional<std::uint32_t> peer_uid(int fd);

// "Some(<v>)" or "None", as security log lines write optional values.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace libquillmar::ipc::ipc_auth
