/*
 * Fills the callback tables that the macOS start sequence and the updater take, so each receives
 * its collaborators as function values. run() first installs the switch-grant starter in the IPC
 * layer, then hands the parts to service_main and returns its result. Building the parts starts
 * nothing: the updater loop and the IPC server begin only when their callables are invoked.
 */
#include "src/composition/composition.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libs/platform/user_name.hpp"
#include "src/ipc/handler.hpp"
#include "src/ipc/ipc_server.hpp"
#include "src/platform/macos/gui_sessions.hpp"
#include "src/platform/macos/install_update.hpp"
#include "src/platform/macos/service_main.hpp"
#include "src/updater/updater.hpp"
#include "src/zebs_http/sync/switch_grant.hpp"

namespace libquillmar::composition {
namespace {

namespace macos = platform::macos;

std::vector<std::uint32_t> gui_session_uids() { return macos::gui_session_uids(); }

// The installation step asks the updater's session check once more just
// before it starts the transaction.
bool no_active_sessions() { return updater::no_active_sessions_blocking(gui_session_uids); }

updater::UpdaterPlatform updater_platform() {
  updater::UpdaterPlatform p;
  p.gui_session_uids = gui_session_uids;
  p.install_dmg_update = [](const std::string& image_path, const std::string& version) {
    return macos::install_dmg_update(image_path, version, no_active_sessions);
  };
  return p;
}

macos::ServiceParts service_parts() {
  macos::ServiceParts parts;
  parts.auto_update_thread = [] { updater::auto_update_thread_main(updater_platform()); };
  parts.serve_ipc = [](std::string postfix) {
    return ipc::start_ipc_server(std::move(postfix), ipc::request_handler([] { return ::sys::current_username(); }));
  };
  return parts;
}

}  // namespace

int run(int argc, char** argv) {
  ipc::set_switch_grant_starter([](boost::asio::any_io_executor executor, std::string code) {
    // The coroutine owns the code string, so it can outlive this call. With detached its
    // completion is dropped, including an exception that ends it, so no caller learns the outcome.
    boost::asio::co_spawn(executor, zebs_http::sync::register_switch_grant(std::move(code)), boost::asio::detached);
  });
  return macos::service_main(argc, argv, service_parts());
}

}  // namespace libquillmar::composition
