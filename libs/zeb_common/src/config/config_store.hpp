#pragma once
// The two settings records Config and Config2 with their files, the repair
// done when each is created, and the host key pair with its cache. One
// instance is the process-wide CONFIG / CONFIG2 / KEY_PAIR_CACHE; tests build
// their own with injected files, machine UID and id generator.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/zeb_common/src/config/records.hpp"
#include "libs/zeb_common/src/config/trusted_devices.hpp"
#include "libs/zeb_common/src/password_security/password_security.hpp"

namespace zeb_common::config {

using KeyPair = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kPublicKeyBytes = 32;
// The largest id a hardware address gives (29 bits), also the bound of a random id.
inline constexpr std::uint32_t kMaxAutoNumberId = 536870911;

// How the records reach their files: read (defaults when missing or bad) and
// written whole (failures logged by the writer).
class ConfigFiles {
 public:
  virtual ~ConfigFiles() = default;
  virtual Config read_config() = 0;
  virtual Config2 read_config2() = 0;
  virtual void write_config(const Config& config) = 0;
  virtual void write_config2(const Config2& config) = 0;
  // The read that a record in memory is created from: the file read is then
  // known to hold that record.
  virtual Config adopt_config() { return read_config(); }
  virtual Config2 adopt_config2() { return read_config2(); }
  // Whether the file still holds what the last adopting read or write of
  // this object found or put there: false after a failed or missing one and
  // once something else has replaced the file. Files that cannot tell trust
  // every write.
  virtual bool config_current() { return true; }
  virtual bool config2_current() { return true; }
};

// The TOML files of the configuration directory (suffixes "" and "2").
std::shared_ptr<ConfigFiles> settings_config_files();

class ConfigStore {
 public:
  struct Deps {
    std::shared_ptr<ConfigFiles> files;
    std::function<std::vector<std::uint8_t>()> machine_uid;
    // `get_auto_id`.
    std::function<std::optional<std::string>()> auto_id;
    // `get_mac_auto_id`: the first fallback when `get_auto_id` gives no
    // usable id (unset: straight to a random id).
    std::function<std::optional<std::string>()> mac_auto_id;
    // Runs a task on a detached thread (the store of a generated key pair).
    std::function<void(std::function<void()>)> spawn;
  };

  explicit ConfigStore(Deps deps);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const password_security::SecretStore& secrets() const { return secrets_; }

  Config load_config_file();
  Config2 load_config2_file();
  void store_config(const Config& config);
  void store_config2(const Config2& config);

  Config get_config();
  bool set_config(Config config);
  Config2 get_config2();
  bool set_config2(Config2 config);
  // Whether each file holds its record as last stored (see
  // ConfigFiles::config_current). A record equal to the one in memory is
  // stored again by set_config / set_config2 when this is false.
  bool config_stored() { return deps_.files->config_current(); }
  bool config2_stored() { return deps_.files->config2_current(); }

  // TRUSTED_DEVICES_CACHE; set_config2 forgets it when the stored list changes.
  TrustedDevicesCache& trusted_devices_cache() { return trusted_devices_cache_; }

  // A new host id: `get_auto_id` up to `attempts` times (an id longer than
  // 128 characters counts as none), then the hardware-address id, then a
  // random number of at most nine digits, so a host always gets one.
  std::string new_host_id(int attempts);

  KeyPair get_key_pair();
  // The public half for the last opening attempt of the secret store: fills
  // KEY_PAIR_CACHE from the file when empty; nothing when no pair exists.
  std::optional<std::vector<std::uint8_t>> cached_host_public_key();

  // Runs f with the write-locked CONFIG (created first when needed); f changes
  // the record and may call store_config with it.
  template <class F>
  decltype(auto) with_config(F&& f) {
    ensure_config();
    std::unique_lock lock(config_mutex_);
    return std::forward<F>(f)(*config_);
  }
  template <class F>
  decltype(auto) read_config(F&& f) {
    ensure_config();
    std::shared_lock lock(config_mutex_);
    return std::forward<F>(f)(static_cast<const Config&>(*config_));
  }
  template <class F>
  decltype(auto) with_config2(F&& f) {
    ensure_config2();
    std::unique_lock lock(config2_mutex_);
    return std::forward<F>(f)(*config2_);
  }
  template <class F>
  decltype(auto) read_config2(F&& f) {
    ensure_config2();
    std::shared_lock lock(config2_mutex_);
    return std::forward<F>(f)(static_cast<const Config2&>(*config2_));
  }

 private:
  void ensure_config();
  void ensure_config2();
  Config create_config();
  Config2 create_config2();
  // encrypt_or_keep, with the error line naming the field when the value is dropped.
  std::string seal_field(std::string_view field, const std::string& plain, const std::string& stored) const;

  Deps deps_;
  password_security::SecretStore secrets_;

  std::once_flag config_once_;
  std::shared_mutex config_mutex_;
  std::optional<Config> config_;

  std::once_flag config2_once_;
  std::shared_mutex config2_mutex_;
  std::optional<Config2> config2_;

  TrustedDevicesCache trusted_devices_cache_;

  std::mutex key_pair_mutex_;
  std::optional<KeyPair> key_pair_cache_;
};

// Trace form of a Config: every field by name except password, salt and key_pair.
std::string config_debug_form(const Config& config);

// The process-wide instance (CONFIG, CONFIG2, KEY_PAIR_CACHE).
ConfigStore& process_config_store();

}  // namespace zeb_common::config
