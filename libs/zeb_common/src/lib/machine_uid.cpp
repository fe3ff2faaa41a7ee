/*
 * Reads the machine UID as bytes, keeps the first success, and holds the process-wide sources for
 * it. MachineUid::get runs the retry phase once, returns the kept value if there is one, else
 * reads once more and finally falls back to the host public key. The sources are created on first
 * request unless set earlier.
 */
#include "libs/zeb_common/src/lib/machine_uid.hpp"

#include "libs/zeb_common/src/lib/log.hpp"

namespace zeb_common {
namespace {

constexpr std::string_view kTarget = "zeb_common";
constexpr int kMaxFailureLines = 30;

struct Sources {
  std::mutex mutex;
  std::shared_ptr<sys::MachineIdSource> machine_id;
  std::shared_ptr<sys::HostInfo> host;
};

Sources& sources() {
  static auto* s = new Sources();
  return *s;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

MachineUid::MachineUid(Deps deps) : deps_(std::move(deps)) {}

void MachineUid::retry_machine_uid() {
  std::string user = "Unknown";
  if (auto name = deps_.host->effective_user_name()) user = *name;
  while (!user.empty() && user.back() == '\0') user.pop_back();
  // Each failed attempt is followed by a 50 ms sleep, so total failure asks for 16 * 50 = 800 ms
  // as root and 400 ms otherwise.
  const int attempts = user == "root" ? 16 : 8;
  for (int i = 0; i < attempts; ++i) {
    auto uid = deps_.source->read_machine_id();
    if (uid) {
      std::lock_guard lock(mutex_);
      value_ = bytes_of(*uid);
      return;
    }
    log::error(kTarget, "Failed to get machine uid in macOS retry #{}: {}", i, uid.error());
    deps_.sleep(std::chrono::milliseconds(50));
  }
}

bool MachineUid::known() const {
  std::lock_guard lock(mutex_);
  return value_.has_value();
}

std::vector<std::uint8_t> MachineUid::get() {
  // Concurrent first callers wait here until the retry phase has ended; later calls pass straight
  // through.
  std::call_once(retry_once_, [this] { retry_machine_uid(); });
  {
    std::lock_guard lock(mutex_);
    if (value_) return *value_;
  }
  auto uid = deps_.source->read_machine_id();
  if (uid) {
    std::lock_guard lock(mutex_);
    // Reads run outside the lock, so another thread may have stored a value meanwhile. The first
    // one stays, and both callers return it.
    if (!value_) value_ = bytes_of(*uid);
    return *value_;
  }
  if (failure_lines_.fetch_add(1) < kMaxFailureLines) {
    log::error(kTarget, "Failed to get machine uid: {}", uid.error());
  }
  // Not stored in value_, so the next call tries to read the UID again.
  return deps_.host_public_key();
}

void set_process_host_sources(std::shared_ptr<sys::MachineIdSource> machine_id, std::shared_ptr<sys::HostInfo> host) {
  auto& s = sources();
  std::lock_guard lock(s.mutex);
  // A null argument leaves that source unchanged.
  if (machine_id) s.machine_id = std::move(machine_id);
  if (host) s.host = std::move(host);
}

std::shared_ptr<sys::MachineIdSource> process_machine_id_source() {
  auto& s = sources();
  std::lock_guard lock(s.mutex);
  if (!s.machine_id) s.machine_id = sys::system_machine_id_source();
  return s.machine_id;
}

std::shared_ptr<sys::HostInfo> process_host_info() {
  auto& s = sources();
  std::lock_guard lock(s.mutex);
  if (!s.host) s.host = sys::system_host_info();
  return s.host;
}

}  // namespace zeb_common
