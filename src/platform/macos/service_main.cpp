#include "src/platform/macos/service_main.hpp"

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "libs/glimt/src/common/hwcodec.hpp"
#include "libs/platform/process_info.hpp"
#include "libs/platform/thread.hpp"
#include "libs/zeb_common/src/lib/init_log.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/custom_client.hpp"
#include "src/ipc/ipc_server.hpp"
#include "src/ipc/ipc_utf8.hpp"
#include "src/platform/macos/plists.hpp"
#include "src/updater/updater.hpp"

namespace libquillmar::platform::macos {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;

namespace {

constexpr std::string_view LOG_TARGET = "libquillmar::platform::macos";
constexpr std::string_view LOG_UPDATER = "libquillmar::updater";
constexpr std::size_t PASSWD_BUFFER = 16384;

// The logger stays installed for the life of the process; nothing releases it.
zeb_common::LogHandle& log_slot() {
  static auto* slot = new zeb_common::LogHandle();
  return *slot;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

std::string username_of(std::uint32_t uid) {
  std::vector<char> buffer(PASSWD_BUFFER);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name)
    return "Unknown";
  std::string name = found->pw_name;
  if (name.empty() || !ipc::is_valid_utf8(name)) return "Unknown";
  return name;
}

std::string current_username() { return username_of(static_cast<std::uint32_t>(::geteuid())); }

std::expected<void, ipc::IpcError> start_ipc_server(std::string postfix) {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  std::optional<ipc::IpcError> result;
  asio::co_spawn(*io, ipc::ipc_server_loop(std::move(postfix)), [&](std::exception_ptr failure, ipc::IpcError error) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        result = ipc::IpcError::custom(ipc::ErrorKind::Other, std::string("ipc server failed: ") + e.what());
      } catch (...) {
        result = ipc::IpcError::custom(ipc::ErrorKind::Other, "ipc server failed");
      }
      return;
    }
    result = std::move(error);
  });
  try {
    io->run();
  } catch (const std::exception& e) {
    return std::unexpected(ipc::IpcError::custom(ipc::ErrorKind::Other, std::string("ipc server failed: ") + e.what()));
  }
  if (result) return std::unexpected(std::move(*result));
  return {};
}

bool start_service() {
  if (zlog::enabled(zlog::Level::Info, LOG_TARGET)) zlog::info(LOG_TARGET, "Username: {}", current_username());

  auto updater = ::sys::spawn_thread(UPDATER_THREAD_NAME, std::nullopt, [] { updater::auto_update_thread_main(); });
  if (!updater) zlog::error(LOG_UPDATER, "[root-update] Failed to start scheduler thread: {}", updater.error());

  auto served = start_ipc_server("_service");
  if (!served) {
    zlog::error(LOG_TARGET, "Failed to start ipc_service: {}", served.error().text());
    return false;
  }
  return true;
}

int service_main(int argc, char** argv) {
  // Every argument is text; the check comes before either mode starts.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    if (!ipc::is_valid_utf8(arg)) {
      std::fprintf(stderr, "Argument %d is not valid UTF-8: %s\n", i, ipc::utf8_lossy(arg).c_str());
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
      std::fprintf(stderr, "Failed to write plists: %s\n", written.error().c_str());
      return 1;
    }
    return 0;
  }

  common::load_custom_client();
  zeb_common::init_log("service", log_slot());
  // A failed server ends the process with a failure status; launchd starts it again.
  return start_service() ? 0 : 1;
}

}  // namespace libquillmar::platform::macos
