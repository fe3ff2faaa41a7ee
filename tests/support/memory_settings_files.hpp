#pragma once
// Record files held in memory, counting reads and writes, for the logic of
// the records' creation and stores (the real TOML files are tested end to end
// in lifecycle_test.cpp).
#include <atomic>
#include <mutex>

#include "libs/zeb_common/src/config/config_store.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace records_test {

using zeb_common::config::Config;
using zeb_common::config::Config2;

class MemoryFiles final : public zeb_common::config::ConfigFiles {
 public:
  Config config;
  Config2 config2;
  std::atomic<int> config_reads{0}, config_writes{0}, config2_reads{0}, config2_writes{0};

  Config read_config() override {
    std::lock_guard lock(mutex_);
    ++config_reads;
    return config;
  }
  Config2 read_config2() override {
    std::lock_guard lock(mutex_);
    ++config2_reads;
    return config2;
  }
  void write_config(const Config& c) override {
    std::lock_guard lock(mutex_);
    ++config_writes;
    config = c;
  }
  void write_config2(const Config2& c) override {
    std::lock_guard lock(mutex_);
    ++config2_writes;
    config2 = c;
  }
  Config file_config() {
    std::lock_guard lock(mutex_);
    return config;
  }
  Config2 file_config2() {
    std::lock_guard lock(mutex_);
    return config2;
  }

 private:
  std::mutex mutex_;
};

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A store over memory files with a fixed machine UID and a scripted id
// generator; background tasks are kept to be run by the test.
struct Rig {
  std::shared_ptr<MemoryFiles> files = std::make_shared<MemoryFiles>();
  std::vector<std::uint8_t> uid = bytes("0123456789abcdef0123456789abcdef");
  std::vector<std::optional<std::string>> ids{std::string("424242")};
  std::atomic<int> id_calls{0};
  std::optional<std::string> mac_id;  // `get_mac_auto_id`; none: a random id
  std::atomic<int> mac_calls{0};
  std::vector<std::function<void()>> tasks;
  std::unique_ptr<zeb_common::config::ConfigStore> store;

  zeb_common::config::ConfigStore& make() {
    return make_with(
        [this]() -> std::optional<std::string> {
          int n = id_calls++;
          return n < static_cast<int>(ids.size()) ? ids[n] : ids.back();
        },
        [this] {
          ++mac_calls;
          return mac_id;
        });
  }
  // The same with the id generators given (a fake host, say).
  zeb_common::config::ConfigStore& make_with(std::function<std::optional<std::string>()> auto_id,
                                             std::function<std::optional<std::string>()> mac_auto_id) {
    store = std::make_unique<zeb_common::config::ConfigStore>(zeb_common::config::ConfigStore::Deps{
        .files = files,
        .machine_uid = [this] { return uid; },
        .auto_id = std::move(auto_id),
        .mac_auto_id = std::move(mac_auto_id),
        .spawn = [this](std::function<void()> task) { tasks.push_back(std::move(task)); },
    });
    return *store;
  }
  void run_tasks() {
    auto pending = std::move(tasks);
    tasks.clear();
    for (auto& t : pending) t();
  }
  // Sealed under this rig's machine key.
  std::string seal(std::string_view text) { return make_sealer().encrypt_str_or_original(text, 1 << 20); }
  zeb_common::password_security::SecretStore make_sealer() {
    auto u = uid;
    return zeb_common::password_security::SecretStore(
        {.machine_uid = [u] { return u; }, .host_public_key = [] { return std::nullopt; }});
  }
  std::string open(std::string_view text) {
    auto r = make_sealer().decrypt_str_or_original(text);
    return r.decrypted ? r.text : "<not sealed: " + std::string(text) + ">";
  }
};

}  // namespace records_test

namespace records_test {
// Messages of one target above trace level (trace carries the record dumps).
inline std::vector<std::string> lines(const zeb_common::log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == target && r.level != zeb_common::log::Level::Trace) out.push_back(r.message);
  }
  return out;
}
}  // namespace records_test
