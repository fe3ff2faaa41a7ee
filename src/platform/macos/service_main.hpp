#pragma once
// The service's entry point and start sequence: the one-shot property-list
// mode ("--write-plists"), the codec check child's mode that ends at once
// ("--check-hwcodec-config"), or the service mode that sets up logging, starts
// the updater thread and serves the protected "_service" endpoint on the main
// thread for the rest of the process's life.
#include <cstdint>
#include <expected>
#include <string>

#include "src/ipc/ipc_error.hpp"

namespace libquillmar::platform::macos {

inline constexpr const char* UPDATER_THREAD_NAME = "quillmar-auto-update";

// The process exit status: 0 or 1 in the property-list mode; in the service
// mode 1 once the IPC server has failed; 2 for an argument that is not UTF-8;
// 0 at once for "--check-hwcodec-config".
int service_main(int argc, char** argv);

// Runs the service mode to its end; false when the IPC server failed.
bool start_service();

// The login name of the effective user, or "Unknown".
std::string current_username();
// The login name of `uid`, or "Unknown" (no entry, empty or not UTF-8).
std::string username_of(std::uint32_t uid);

// Runs the accept loop of `postfix` on a single-threaded runtime built on the
// calling thread; comes back only with the error that stopped the loop.
std::expected<void, ipc::IpcError> start_ipc_server(std::string postfix);

}  // namespace libquillmar::platform::macos
