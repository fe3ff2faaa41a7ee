#include "src/updater/sessions.hpp"

namespace libquillmar::updater {

bool no_active_sessions_with(const SessionCheck& check) {
  if (!check.gui_session_uids || !check.ipc_dir || !check.probe) return false;
  for (std::uint32_t uid : check.gui_session_uids()) {
    if (!check.probe->confirms_no_active_conns(uid, check.ipc_dir(uid) + "/ipc")) return false;
  }
  return true;
}

}  // namespace libquillmar::updater
