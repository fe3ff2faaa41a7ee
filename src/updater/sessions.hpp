#pragma once
// Whether any graphical user is in a remote session: each user's own session
// process is asked over its IPC endpoint, and only a verified peer answering
// "no active connections" lets the update go on.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/error.hpp"

namespace libquillmar::updater {

// Asks one user's endpoint; true only for a peer that passed the checks and
// answered that it has no active connection. Any failure is false.
class UserSessionProbe {
 public:
  virtual ~UserSessionProbe() = default;
  virtual bool confirms_no_active_conns(std::uint32_t uid, const std::string& socket_path) = 0;
};

struct SessionCheck {
  std::function<std::vector<std::uint32_t>()> gui_session_uids;
  // The user's IPC directory (the socket is that directory + "/ipc").
  std::function<std::string(std::uint32_t uid)> ipc_dir;
  UserSessionProbe* probe = nullptr;
};

// True when every listed user confirms (the first that does not ends the
// check; later users are not asked); an empty list is true.
bool no_active_sessions_with(const SessionCheck& check);

// One client connection to a user endpoint, as far as the check needs it.
class UserEndpointConnection {
 public:
  virtual ~UserEndpointConnection() = default;
  virtual std::optional<std::uint32_t> peer_euid() = 0;  // none: cannot be read
  virtual std::optional<std::int64_t> peer_pid() = 0;
  // Sends HasNoActiveConns without a value; false when it cannot be sent.
  virtual bool send_query() = 0;
  // The value of a HasNoActiveConns reply within the time-out; none for a
  // time-out, a closed or failed connection, an unreadable or other message,
  // or a reply without a value.
  virtual std::optional<bool> read_reply(std::chrono::milliseconds timeout) = 0;
};

struct EndpointServices {
  std::function<sys::Result<std::unique_ptr<UserEndpointConnection>>(const std::string& socket_path,
                                                                     std::chrono::milliseconds timeout)>
      connect;
  std::function<sys::Result<std::string>(std::int64_t pid)> peer_executable_path;
  std::function<bool(const std::string& a, const std::string& b)> same_executable_path;
  std::function<std::string()> app_name;
  std::string applications_dir = "/Applications";
};

// The probe over a user's IPC endpoint: the peer must run as that user and
// be the installed application's own executable.
class IpcSessionProbe final : public UserSessionProbe {
 public:
  explicit IpcSessionProbe(EndpointServices services) : services_(std::move(services)) {}
  bool confirms_no_active_conns(std::uint32_t uid, const std::string& socket_path) override;

 private:
  EndpointServices services_;
};

inline constexpr std::chrono::milliseconds SESSION_CONNECT_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds SESSION_REPLY_TIMEOUT{1000};

}  // namespace libquillmar::updater
