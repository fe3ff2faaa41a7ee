#pragma once
// Whether any graphical user is in a remote session: each user's own session
// process is asked over its IPC endpoint, and only a verified peer answering
// "no active connections" lets the update go on.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace libquillmar::updater
