#pragma once
// The service's entry point and start sequence: the one-shot property-list
// mode ("--write-plists"), the codec check child's mode that ends at once
// ("--check-hwcodec-config"), or the service mode that sets up logging, starts
// the updater thread and serves the protected "_service" endpoint on the main
// thread for the rest of the process's life.
#include <functional>
#include <string>

#include "libs/platform/error.hpp"

namespace libquillmar::platform::macos {

inline constexpr const char* UPDATER_THREAD_NAME = "quillmar-auto-update";

// What the service mode starts but this layer does not include: the
// composition root (src/composition) wires the updater with the installation step
// and the IPC server with its request handler.
struct ServiceParts {
  // The body of the detached updater thread; never returns.
  std::function<void()> auto_update_thread;
  // Serves `postfix` on the calling thread; comes back only with the error
  // that stopped it.
  std::function<sys::Result<void>(std::string postfix)> serve_ipc;
};

// The process exit status: 0 or 1 in the property-list mode; in the service
// mode 1 once the IPC server has failed; 2 for an argument that is not UTF-8;
// 0 at once for "--check-hwcodec-config".
int service_main(int argc, char** argv, const ServiceParts& parts);

// Runs the service mode to its end; false when the IPC server failed.
bool start_service(const ServiceParts& parts);

}  // namespace libquillmar::platform::macos
