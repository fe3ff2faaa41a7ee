// The process-wide values of the configuration store and the thin wrappers
// over them: one ConfigStore (CONFIG, CONFIG2, KEY_PAIR_CACHE,
// TRUSTED_DEVICES_CACHE), MACHINE_UID and TEMPORARY_PASSWORD.
#include "libs/zeb_common/src/config/config.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "libs/zeb_common/src/config/option_maps.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/machine_uid.hpp"
#include "libs/zeb_common/src/password_security/password_security.hpp"

namespace zeb_common {

// Built on first use and never destroyed, so detached threads can use it until the process ends.
// The public key comes from get_key_pair, which reads the file without opening a secret; the
// secret store needs this machine UID, so a key source that decrypted something would call back
// into here.
MachineUid& process_machine_uid() {
  static auto* uid = new MachineUid(MachineUid::Deps{
      .source = process_machine_id_source(),
      .host = process_host_info(),
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .host_public_key = [] { return config::get_key_pair().second; },
  });
  return *uid;
}

std::vector<std::uint8_t> get_machine_uid() { return process_machine_uid().get(); }

}  // namespace zeb_common

namespace zeb_common::password_security {

// The secret store belongs to the process-wide ConfigStore, which is never deleted, so the
// reference stays valid. The helpers below forward to it, and the first use builds the ConfigStore
// if nothing else has.
const SecretStore& process_secret_store() { return config::process_config_store().secrets(); }

std::optional<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> data, bool encrypt) {
  return process_secret_store().symmetric_crypt(data, encrypt);
}
std::string encrypt_str_or_original(std::string_view text, std::size_t max_len) {
  return process_secret_store().encrypt_str_or_original(text, max_len);
}
DecryptResult decrypt_str_or_original(std::string_view text) {
  return process_secret_store().decrypt_str_or_original(text);
}
std::string encrypt_or_keep(std::string_view plain, std::string_view stored) {
  return process_secret_store().encrypt_or_keep(plain, stored);
}
std::pair<std::string, bool> decrypt_current_storage(std::string_view text) {
  return process_secret_store().decrypt_current_storage(text);
}
std::optional<std::array<std::uint8_t, 32>> decode_permanent_password_storage(std::string_view text) {
  return process_secret_store().decode_permanent_password_storage(text);
}
sys::Result<void> validate_permanent_password_storage(config::Config& config) {
  return process_secret_store().validate_permanent_password_storage(config.password, config.salt);
}
bool permanent_password_storage_matches(std::string_view storage, bool salt_present) {
  return process_secret_store().permanent_password_storage_matches(storage, salt_present);
}
std::string encode_permanent_password_storage(std::span<const std::uint8_t, 32> hash) {
  return process_secret_store().encode_permanent_password_storage(hash);
}

}  // namespace zeb_common::password_security

namespace zeb_common::config {
namespace {

// The TOML files of the configuration directory, resolved anew on every use
// (APP_NAME and HOME may change before the records are created). Each
// remembers the version of the file that its record was created from or last
// written to, to tell whether the file still holds the record.
class TomlConfigFiles final : public ConfigFiles {
 public:
  // Plain reads leave the remembered version alone. store_config2 reads the file just for the
  // sealed values in it, and such a read must not make the file count as holding the record in
  // memory.
  Config read_config() override { return load_settings_file<Config>(config_file_path("")); }
  Config2 read_config2() override { return load_settings_file<Config2>(config_file_path("2")); }
  Config adopt_config() override { return adopt<Config>("", config_held_); }
  Config2 adopt_config2() override { return adopt<Config2>("2", config2_held_); }
  void write_config(const Config& config) override { write("", config, config_held_); }
  void write_config2(const Config2& config) override { write("2", config, config2_held_); }
  bool config_current() override { return current("", config_held_); }
  bool config2_current() override { return current("2", config2_held_); }

 private:
  // The path is kept with the stamp because the directory can change between uses, and a stamp
  // taken from one file says nothing about another.
  struct Held {
    std::filesystem::path path;
    FileStamp stamp;
  };

  // An empty stamp means that the read or write failed. Forgetting the old version makes current()
  // return false, so the next set_config or set_config2 stores the record again even when it
  // equals the one in memory.
  void remember(std::optional<Held>& held, std::filesystem::path path, std::optional<FileStamp> stamp) {
    std::lock_guard lock(mutex_);
    if (stamp) {
      held = Held{std::move(path), *stamp};
    } else {
      held.reset();
    }
  }

  template <class R>
  R adopt(std::string_view suffix, std::optional<Held>& held) {
    // Resolved once per call, so the file read and the path remembered are the same even if HOME
    // changes meanwhile.
    std::filesystem::path path = config_file_path(suffix);
    FileStamp stamp;
    auto record = read_settings_file<R>(path, &stamp);
    remember(held, path, record ? std::optional(stamp) : std::nullopt);
    if (record) return std::move(*record);
    detail::log_load_failure(path, record.error());
    // Defaults go into memory while nothing is remembered, so the file counts as not current until
    // a write succeeds.
    return R{};
  }

  template <class R>
  void write(std::string_view suffix, const R& record, std::optional<Held>& held) {
    std::filesystem::path path = config_file_path(suffix);
    FileStamp stamp;
    bool ok = store_settings_file_at(path, suffix, record, &stamp);
    remember(held, std::move(path), ok ? std::optional(stamp) : std::nullopt);
  }

  // True when a version is remembered, the path still resolves to the same file and the stamp on
  // disk equals the remembered one. held refers to a member, so it may be read only once the lock
  // is taken.
  bool current(std::string_view suffix, const std::optional<Held>& held) {
    std::filesystem::path path = config_file_path(suffix);
    std::lock_guard lock(mutex_);
    return held && held->path == path && file_stamp(path) == held->stamp;
  }

  // Guards both Held members; records are read and written outside it.
  std::mutex mutex_;
  std::optional<Held> config_held_;
  std::optional<Held> config2_held_;
};

}  // namespace

std::shared_ptr<ConfigFiles> settings_config_files() {
  static auto* files = new std::shared_ptr<ConfigFiles>(std::make_shared<TomlConfigFiles>());
  return *files;
}

std::optional<std::string> get_auto_id() {
  return auto_id(*process_host_info(), BUILTIN_SETTINGS().get("allow-hostname-as-id"));
}

const PasswordSettings& process_password_settings() {
  static auto* settings = new PasswordSettings{
      .permanent_password_change_disabled = [] { return permanent_password_change_disabled(); },
      .unlock_pin_disabled = [] { return unlock_pin_disabled(); },
      .preset =
          [] {
            auto& custom = CUSTOM_CLIENT_SETTINGS();
            // One lock covers both lookups, so password and salt belong to the same state of the
            // settings. find leaves the map unchanged, as a shared lock requires, where operator[]
            // would insert a missing key. A missing key gives an empty string.
            std::shared_lock lock(custom.mutex);
            auto value = [&](const char* key) {
              auto it = custom.values.find(key);
              return it == custom.values.end() ? std::string() : it->second;
            };
            return std::pair{value("password"), value("salt")};
          },
      .option = [](std::string_view key) { return get_option(key); },
  };
  return *settings;
}

ConfigStore& process_config_store() {
  // The dependencies are lambdas so that they are reached on use and not while this static is
  // being initialised: the machine UID can ask for the host key pair, which comes back to
  // process_config_store, and re-entering an unfinished static initialisation is undefined.
  static auto* store = new ConfigStore(ConfigStore::Deps{
      .files = settings_config_files(),
      .machine_uid = [] { return get_machine_uid(); },
      .auto_id = [] { return get_auto_id(); },
      .mac_auto_id = [] { return get_mac_auto_id(); },
      .spawn =
          [](std::function<void()> task) {
            // The task must leave the calling thread. get_key_pair can be reached from the
            // creation of CONFIG through the machine UID, and the task waits for CONFIG to exist,
            // so run inline it would wait for itself. The catch lets get_key_pair still return its
            // pair when no thread can be started.
            try {
              std::thread(std::move(task)).detach();
            } catch (const std::system_error& e) {
              // The pair stays in the cache; it is stored with the next store of Config.
              log::error("zeb_common::config", "Failed to start the key pair store thread: {}", e.what());
            }
          },
  });
  return *store;
}

// Returns a copy taken under the shared lock. To change single fields use with_config, which keeps
// the write lock from the read to the store; a get_config with a later set_config replaces
// whatever was stored between them.
Config get_config() { return process_config_store().get_config(); }
// The result tells whether the record in memory changed, not whether the file was written;
// config_stored answers that.
bool set_config(Config config) { return process_config_store().set_config(std::move(config)); }
Config2 get_config2() { return process_config_store().get_config2(); }
bool set_config2(Config2 config) { return process_config_store().set_config2(std::move(config)); }
void store_config(const Config& config) { process_config_store().store_config(config); }
void store_config2(const Config2& config) { process_config_store().store_config2(config); }
bool config_stored() { return process_config_store().config_stored(); }
bool config2_stored() { return process_config_store().config2_stored(); }
Config load_config_file() { return process_config_store().load_config_file(); }
Config2 load_config2_file() { return process_config_store().load_config2_file(); }
KeyPair get_key_pair() { return process_config_store().get_key_pair(); }

std::optional<std::string> get_mac_auto_id() { return mac_auto_id(*process_host_info()); }
// The argument selects the overload that works on a given store, and the short forms here bind it
// to the process-wide one. Without the argument the function would call itself.
std::string get_id() { return get_id(process_config_store()); }
void set_id(std::string id) { set_id(process_config_store(), std::move(id)); }
bool get_key_confirmed() { return get_key_confirmed(process_config_store()); }
void set_key_confirmed(bool confirmed) { set_key_confirmed(process_config_store(), confirmed); }

void set_trusted_devices(std::vector<TrustedDevice> devices) {
  set_trusted_devices(process_config_store(), std::move(devices));
}
std::vector<TrustedDevice> get_trusted_devices() { return get_trusted_devices(process_config_store()); }
std::string get_trusted_devices_json() { return get_trusted_devices_json(process_config_store()); }
void remove_trusted_devices(const std::vector<std::vector<std::uint8_t>>& hwids) {
  remove_trusted_devices(process_config_store(), hwids);
}

namespace {
TemporaryPassword& temporary_password_global() {
  static auto* value = new TemporaryPassword([] { return generate_temporary_password(process_password_settings()); });
  return *value;
}
}  // namespace

bool set_permanent_password(std::string_view password) {
  return set_permanent_password(process_config_store(), process_password_settings(), password);
}
std::pair<std::string, std::string> get_permanent_password_storage() {
  return get_permanent_password_storage(process_config_store());
}
bool has_permanent_password() { return has_permanent_password(process_config_store(), process_password_settings()); }
std::pair<std::string, std::string> preset_permanent_password() { return process_password_settings().preset(); }
bool preset_password_usable() { return preset_password_usable(process_password_settings()); }
bool uses_preset_password() { return uses_preset_password(process_config_store(), process_password_settings()); }
std::string get_salt() { return get_salt(process_config_store()); }
void set_salt(std::string salt) { set_salt(process_config_store(), std::move(salt)); }
// Returns a new password and leaves the shared one alone; update_temporary_password is the call
// that replaces it.
std::string generate_temporary_password() { return generate_temporary_password(process_password_settings()); }
void update_temporary_password() { temporary_password_global().update(); }
std::string temporary_password() { return temporary_password_global().get(); }
std::string get_unlock_pin() { return get_unlock_pin(process_config_store(), process_password_settings()); }
void set_unlock_pin(std::string pin) {
  set_unlock_pin(process_config_store(), process_password_settings(), std::move(pin));
}
bool hide_cm_allowed() { return hide_cm_allowed(process_password_settings()); }

}  // namespace zeb_common::config
