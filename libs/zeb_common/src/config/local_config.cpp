/*
 * Converts LocalConfig to and from TOML and keeps one record in memory whose options can be
 * changed key by key. A read takes the shared lock and looks through the override layer, the
 * record's options and the defaults. A write asks option_can_save first, then edits the options
 * under the exclusive lock and stores the whole record before releasing it. The free option
 * functions go through one process-wide store, while load_local_config and store_local_config work
 * on the file and leave that store's record as it is.
 */
#include "libs/zeb_common/src/config/local_config.hpp"

#include <mutex>

#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/config/settings_file.hpp"
#include "libs/zeb_common/src/config/toml_codec.hpp"

namespace zeb_common::config {

sys::Result<void> decode_settings(std::string_view toml, LocalConfig& out) {
  return toml_codec::read_document(toml, [&](toml_codec::FieldReader& r) {
    r.text("remote_id", out.remote_id);
    r.text("kb_layout_type", out.kb_layout_type);
    r.i32_array4("size", out.size);
    r.texts("fav", out.fav);
    r.text_map("options", out.options);
    r.text_map("ui_flutter", out.ui_flutter);
  });
}

sys::Result<std::string> encode_settings(const LocalConfig& record) {
  toml_codec::Emitter e;
  e.text("remote_id", record.remote_id);
  e.text("kb_layout_type", record.kb_layout_type);
  e.integers("size", record.size.data(), record.size.size());
  e.texts("fav", record.fav);
  // The maps come after the plain fields because in TOML a key that follows a table header belongs
  // to that table.
  e.text_map("options", record.options);
  e.text_map("ui_flutter", record.ui_flutter);
  return e.finish();
}

// The path function is declared before record_, so it is already in place when the record is
// loaded through it. The layers are held by reference and must outlive the store.
LocalConfigStore::LocalConfigStore(PathFn file_path, const OptionMap& override_layer, const OptionMap& default_layer)
    : file_path_(std::move(file_path)),
      override_layer_(override_layer),
      default_layer_(default_layer),
      record_(load_settings_file<LocalConfig>(file_path_())) {}

std::string LocalConfigStore::get_local_option(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return layered_option_lookup(override_layer_, record_.options, default_layer_, key).value_or(std::string());
}

void LocalConfigStore::set_local_option(std::string key, std::string value) {
  // Asked before mutex_ is taken, so the layer locks used inside are free again by then.
  const bool can_save = option_can_save(override_layer_, key, default_layer_, value);
  std::unique_lock lock(mutex_);
  auto& options = record_.options;
  if (!can_save) {
    // A refused value also removes the user's older entry, so reads fall through to the default
    // that equals it.
    if (options.erase(key) != 0) store_locked();
    return;
  }
  if (key == "lang" && value == "default") {
    options.insert_or_assign(std::move(key), std::string());
    store_locked();
  } else if (value.empty()) {
    if (options.erase(key) != 0) store_locked();
  } else if (auto it = options.find(key); it == options.end() || it->second != value) {
    options.insert_or_assign(std::move(key), std::move(value));
    store_locked();
  }
}

LocalConfig LocalConfigStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return record_;
}

// Callers hold mutex_ exclusively, so record_ cannot change while it is written.
void LocalConfigStore::store_locked() const { store_settings_file_at(file_path_(), LOCAL_CONFIG_SUFFIX, record_); }

LocalConfig load_local_config() { return load_settings_file<LocalConfig>(config_file_path(LOCAL_CONFIG_SUFFIX)); }

void store_local_config(const LocalConfig& record) { store_settings_file(LOCAL_CONFIG_SUFFIX, record); }

LocalConfigStore& LOCAL_CONFIG() {
  static auto* store = new LocalConfigStore([] { return config_file_path(LOCAL_CONFIG_SUFFIX); },
                                            OVERRIDE_LOCAL_SETTINGS(), DEFAULT_LOCAL_SETTINGS());
  return *store;
}

std::string get_local_option(std::string_view key) { return LOCAL_CONFIG().get_local_option(key); }

void set_local_option(std::string key, std::string value) {
  LOCAL_CONFIG().set_local_option(std::move(key), std::move(value));
}

}  // namespace zeb_common::config
