// The process-wide updater: one AutoUpdater over the real clock, sleeper,
// process runner, system paths and the neighbouring services of the service;
// what belongs to the platform integration comes from the composition root.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "libs/platform/thread.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/version_check.hpp"
#include "src/updater/http_download.hpp"
#include "src/updater/ipc_endpoint_client.hpp"
#include "src/updater/sessions.hpp"
#include "src/updater/updater.hpp"

namespace libquillmar::updater {
namespace {

constexpr char THREAD_NAME[] = "quillmar-auto-update";

UpdaterServices real_services(const UpdaterPlatform& platform) {
  UpdaterServices s;
  s.get_option = [](const std::string& key) { return zeb_common::config::get_option(key); };
  s.app_name = [] { return zeb_common::config::app_name_global().get(); };
  s.check_software_update = [] { return check_software_update_blocking(); };
  s.software_update_url = [] { return common::SOFTWARE_UPDATE_URL().get(); };
  s.no_active_sessions = [uids = platform.gui_session_uids] { return no_active_sessions_blocking(uids); };
  s.download_client = [](const std::string& image_url, const DownloadBounds& bounds) {
    return image_download_client(zebs_http::http_client::process_http_clients(), zeb_common::tls::process_tls_cache(),
                                 image_url, bounds);
  };
  s.install_dmg_update = platform.install_dmg_update;
  return s;
}

// Built on the first call; later calls get the same instance.
AutoUpdater& process_updater(const UpdaterPlatform& platform) {
  static RealClock* clock = new RealClock();
  static RealSleeper* sleeper = new RealSleeper();
  static AutoUpdater* updater =
      new AutoUpdater(real_services(platform), UpdaterSystem{}, *clock, *sleeper, ::sys::real_process_runner());
  return *updater;
}

}  // namespace

void auto_update_thread_main(UpdaterPlatform platform) {
  // Cut to what the system keeps of a thread name.
  pthread_setname_np(pthread_self(), ::sys::os_thread_name(THREAD_NAME).c_str());
  auto_update_scheduler(std::move(platform));
}

void auto_update_scheduler(UpdaterPlatform platform) { process_updater(platform).scheduler(); }

sys::Result<void> check_software_update_blocking() {
  try {
    return common::run_check_software_update();
  } catch (...) {
    // Only building the runtime itself can throw here.
    std::fputs("Failed building the Runtime\n", stderr);
    std::_Exit(1);
  }
}

bool no_active_sessions_blocking(const std::function<std::vector<std::uint32_t>()>& gui_session_uids) {
  try {
    // A runtime of its own for this one check, dropped when it ends.
    boost::asio::io_context io(1);
    IpcSessionProbe probe(ipc_endpoint_services(io));
    SessionCheck check{
        gui_session_uids,
        [](std::uint32_t uid) { return zeb_common::config::ipc_dir(uid, ""); },
        &probe,
    };
    return no_active_sessions_with(check);
  } catch (...) {
    return false;  // no runtime: nobody could confirm
  }
}

}  // namespace libquillmar::updater
