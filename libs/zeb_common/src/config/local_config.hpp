#pragma once
// The local settings record of the user whose configuration directory holds
// it (file suffix "_local"), and the local options read and written through
// their own override and default layers. Only `options` is changed here;
// every other field is written back exactly as it was read.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/config/option_maps.hpp"

namespace zeb_common::config {

inline constexpr std::string_view LOCAL_CONFIG_SUFFIX = "_local";

// Fields in declaration order, which is also the order of the file.
struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{};
  std::vector<std::string> fav;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_flutter;

  friend bool operator==(const LocalConfig&, const LocalConfig&) = default;
};

// TOML codec ("size" must hold exactly four integers).
sys::Result<void> decode_settings(std::string_view toml, LocalConfig& out);
sys::Result<std::string> encode_settings(const LocalConfig& record);

// One LocalConfig behind a reader-writer lock, loaded once from its file at
// construction and stored whole after every change. The file location is
// asked for again at every store.
class LocalConfigStore {
 public:
  using PathFn = std::function<std::filesystem::path()>;

  LocalConfigStore(PathFn file_path, const OptionMap& override_layer, const OptionMap& default_layer);

  // The forced value, else the user's, else the default; empty when unset.
  std::string get_local_option(std::string_view key) const;
  // Changes the user's value (see option_can_save) and stores when changed;
  // "lang" set to "default" stores an empty "lang" that hides the default.
  void set_local_option(std::string key, std::string value);

  LocalConfig snapshot() const;

 private:
  void store_locked() const;

  PathFn file_path_;
  const OptionMap& override_layer_;
  const OptionMap& default_layer_;
  mutable std::shared_mutex mutex_;
  LocalConfig record_;
};

// The record in config_file_path("_local"); defaults when missing (silently)
// or unreadable (logged).
LocalConfig load_local_config();
// Stores under the suffix "_local"; a failure is logged.
void store_local_config(const LocalConfig& record);

// LOCAL_CONFIG: created on first use from its file, with
// OVERRIDE_LOCAL_SETTINGS and DEFAULT_LOCAL_SETTINGS as its layers.
LocalConfigStore& LOCAL_CONFIG();
std::string get_local_option(std::string_view key);
void set_local_option(std::string key, std::string value);

}  // namespace zeb_common::config
