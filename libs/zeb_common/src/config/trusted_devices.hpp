#pragma once
// Trusted devices: the list kept sealed in Config2.trusted_devices, its
// compact JSON form with a strict reader, the 90-day expiry, the size limit
// and the decoded cache (TRUSTED_DEVICES_CACHE).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zeb_common::config {

class ConfigStore;

struct TrustedDevice {
  std::vector<std::uint8_t> hwid;
  std::int64_t time = 0;  // ms since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;

  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

inline constexpr std::int64_t kTrustedDeviceMaxAgeMs = 7776000000;  // 90 days
inline constexpr std::size_t kTrustedDevicesMaxJsonBytes = 0x100000;

// Compact JSON; nothing when a text member is not valid UTF-8.
std::optional<std::string> trusted_devices_to_json(const std::vector<TrustedDevice>& devices);
// Strict reader: one array of objects (any key order, unknown keys ignored)
// or of five-element arrays; a missing or repeated key, a wrong type or
// anything after the array makes the whole list unreadable.
std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text);

// Expired when time + 90 days is before now.
bool trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms);

// The system clock in ms since the epoch (0 before it).
std::int64_t system_now_ms();

// The decoded list after its first read; a generation count lets a reader
// that raced with a replaced record skip filling it with a stale list.
class TrustedDevicesCache {
 public:
  struct Snapshot {
    std::vector<TrustedDevice> devices;
    bool loaded = false;
    std::uint64_t generation = 0;
  };
  Snapshot snapshot() const;
  void set(std::vector<TrustedDevice> devices);
  // Fills only when still not loaded and nothing replaced the record since
  // `generation` was observed.
  void fill_if_unchanged(std::vector<TrustedDevice> devices, std::uint64_t generation);
  std::uint64_t generation() const;
  // The stored text was replaced as a whole: forget the decoded list.
  void invalidate();

 private:
  mutable std::shared_mutex mutex_;
  std::vector<TrustedDevice> devices_;
  bool loaded_ = false;
  std::uint64_t generation_ = 0;
};

// Operations on a store (the process-wide wrappers use CONFIG2).
using Clock = std::function<std::int64_t()>;
void set_trusted_devices(ConfigStore& store, std::vector<TrustedDevice> devices, const Clock& now = system_now_ms);
std::vector<TrustedDevice> get_trusted_devices(ConfigStore& store, const Clock& now = system_now_ms);
std::string get_trusted_devices_json(ConfigStore& store, const Clock& now = system_now_ms);
void remove_trusted_devices(ConfigStore& store, const std::vector<std::vector<std::uint8_t>>& hwids,
                            const Clock& now = system_now_ms);

void set_trusted_devices(std::vector<TrustedDevice> devices);
std::vector<TrustedDevice> get_trusted_devices();
std::string get_trusted_devices_json();
void remove_trusted_devices(const std::vector<std::vector<std::uint8_t>>& hwids);

}  // namespace zeb_common::config
