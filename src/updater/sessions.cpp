/*
 * Asks the graphical users one after another whether an update may start, and treats each unclear
 * outcome as a session in progress. The peer's user and executable are checked before the query is
 * sent, so an impostor's answer is never read.
 */
#include "src/updater/sessions.hpp"

#include <climits>
#include <cstdlib>

namespace libquillmar::updater {

bool no_active_sessions_with(const SessionCheck& check) {
  // Calling an empty std::function would throw, so an incomplete check counts as "not confirmed"
  // instead.
  if (!check.gui_session_uids || !check.ipc_dir || !check.probe) return false;
  for (std::uint32_t uid : check.gui_session_uids()) {
    if (!check.probe->confirms_no_active_conns(uid, check.ipc_dir(uid) + "/ipc")) return false;
  }
  return true;
}

bool IpcSessionProbe::confirms_no_active_conns(std::uint32_t uid, const std::string& socket_path) {
  auto connected = services_.connect(socket_path, SESSION_CONNECT_TIMEOUT);
  if (!connected || !*connected) return false;
  auto& conn = **connected;
  auto euid = conn.peer_euid();
  if (!euid || *euid != uid) return false;
  auto pid = conn.peer_pid();
  if (!pid || *pid <= 0) return false;
  auto peer_path = services_.peer_executable_path(*pid);
  if (!peer_path) return false;
  const std::string app = services_.app_name();
  const std::string expected = services_.applications_dir + "/" + app + ".app/Contents/MacOS/" + app;
  char resolved[PATH_MAX];
  // realpath needs an existing file, so a missing application also ends in false; links in the
  // expected path are resolved before the comparison.
  if (!::realpath(expected.c_str(), resolved)) return false;
  if (!services_.same_executable_path(*peer_path, resolved)) return false;
  if (!conn.send_query()) return false;
  auto reply = conn.read_reply(SESSION_REPLY_TIMEOUT);
  return reply.has_value() && *reply;
}

}  // namespace libquillmar::updater
