#include "src/platform/macos/service_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "libs/glimt/src/common/hwcodec.hpp"
#include "libs/platform/process_info.hpp"
#include "libs/platform/thread.hpp"
#include "libs/platform/user_name.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/init_log.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/custom_client.hpp"
#include "src/platform/macos/plists.hpp"

namespace libquillmar::platform::macos {

namespace zlog = zeb_common::log;

namespace {

constexpr std::string_view LOG_TARGET = "libquillmar::platform::macos";
constexpr std::string_view LOG_UPDATER = "libquillmar::updater";

// The logger stays installed for the life of the process; nothing releases it.
zeb_common::LogHandle& log_slot() {
  static auto* slot = new zeb_common::LogHandle();
  return *slot;
}

}  // namespace

bool start_service(const ServiceParts& parts) {
  if (zlog::enabled(zlog::Level::Info, LOG_TARGET)) zlog::info(LOG_TARGET, "Username: {}", ::sys::current_username());

  auto updater = ::sys::spawn_thread(UPDATER_THREAD_NAME, std::nullopt, parts.auto_update_thread);
  if (!updater) zlog::error(LOG_UPDATER, "[root-update] Failed to start scheduler thread: {}", updater.error());

  auto served = parts.serve_ipc("_service");
  if (!served) {
    zlog::error(LOG_TARGET, "Failed to start ipc_service: {}", served.error().text());
    return false;
  }
  return true;
}

int service_main(int argc, char** argv, const ServiceParts& parts) {
  // Every argument is text; the check comes before either mode starts.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    if (!::sys::is_valid_utf8(arg)) {
      std::fprintf(stderr, "Argument %d is not valid UTF-8: %s\n", i, ::sys::utf8_lossy(arg).c_str());
      return 2;
    }
    args.push_back(std::move(arg));
  }
  if (!args.empty()) ::sys::set_program_path(args[0]);

  // The codec probe this argument asks for is not part of this program: a
  // parent waiting on it gets an immediate end, never a second service.
  if (args.size() >= 2 && args[1] == glimt::common::hwcodec::CHECK_HWCODEC_ARGUMENT) return 0;

  if (args.size() >= 2 && args[1] == "--write-plists") {
    auto written = write_plists();
    if (!written) {
      std::fprintf(stderr, "Failed to write plists: %s\n", written.error().text().c_str());
      return 1;
    }
    return 0;
  }

  common::load_custom_client();
  zeb_common::init_log("service", zeb_common::config::log_path(), log_slot());
  // A failed server ends the process with a failure status; launchd starts it again.
  return start_service(parts) ? 0 : 1;
}

}  // namespace libquillmar::platform::macos
