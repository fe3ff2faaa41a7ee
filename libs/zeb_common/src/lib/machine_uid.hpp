#pragma once
// The machine UID that the stored-secret key is derived from: read once (with
// a start-up retry phase), then kept for the life of the process. When it
// cannot be read at all, the host public key stands in for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/platform/host_info.hpp"
#include "libs/platform/machine_id.hpp"

namespace zeb_common {

class MachineUid {
 public:
  struct Deps {
    std::shared_ptr<sys::MachineIdSource> source;
    std::shared_ptr<sys::HostInfo> host;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The public half of the host key pair (creating one when none exists).
    std::function<std::vector<std::uint8_t>()> host_public_key;
  };

  explicit MachineUid(Deps deps);

  // `get_machine_uid`: never fails.
  std::vector<std::uint8_t> get();

  // Whether a UID has been read successfully (MACHINE_UID is set).
  bool known() const;

 private:
  void retry_machine_uid();

  Deps deps_;
  std::once_flag retry_once_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> value_;
  std::atomic<int> failure_lines_{0};
};

// The process-wide MACHINE_UID (process_machine_uid, get_machine_uid) is built
// on first use by the configuration store (libs/zeb_common/src/config/config.hpp).

// The sources the process-wide values are built from. Test programs may set
// them before anything of the configuration store is used; later calls have
// no effect on values already created.
void set_process_host_sources(std::shared_ptr<sys::MachineIdSource> machine_id, std::shared_ptr<sys::HostInfo> host);
std::shared_ptr<sys::MachineIdSource> process_machine_id_source();
std::shared_ptr<sys::HostInfo> process_host_info();

}  // namespace zeb_common
