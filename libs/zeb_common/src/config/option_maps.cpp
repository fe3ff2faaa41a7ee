/*
 * Implements the locked option maps, the process-wide instances of them, and the rules that
 * combine them with a user's own options. Reads go through layered_option_lookup, where the
 * override map beats the user's map and the user's map beats the defaults. Writers ask
 * option_can_save first, which keeps forced keys and values equal to the default out of the user's
 * map. The switches compare one value of the built-in map.
 */
#include "libs/zeb_common/src/config/option_maps.hpp"

#include <mutex>

#include "libs/zeb_common/src/config/build_settings.hpp"

namespace zeb_common::config {
namespace {

bool holds(const OptionMap& map, std::string_view key, std::string_view expected) {
  std::shared_lock lock(map.mutex);
  auto it = map.values.find(std::string(key));
  // An absent key never matches, not even when the expected text is empty.
  return it != map.values.end() && it->second == expected;
}

}  // namespace

std::optional<std::string> OptionMap::get(std::string_view key) const {
  std::shared_lock lock(mutex);
  auto it = values.find(std::string(key));
  // Tells an absent key from one stored with an empty value, which comes back as an empty text.
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void OptionMap::set(std::string key, std::string value) {
  std::unique_lock lock(mutex);
  values.insert_or_assign(std::move(key), std::move(value));
}

OptionMap::Values OptionMap::snapshot() const {
  std::shared_lock lock(mutex);
  return values;
}

OptionMap::Values initial_default_settings() {
  OptionMap::Values values;
  values.emplace("custom-rendezvous-server", std::string(RENDEZVOUS_SERVER));
  values.emplace("relay-server", std::string(RENDEZVOUS_SERVER) + ":" + std::to_string(RELAY_PORT));
  values.emplace("key", std::string(RS_PUB_KEY));
  return values;
}

OptionMap& DEFAULT_SETTINGS() {
  // Only the first call builds the map. It is never deleted, so references to it stay valid until
  // the process ends.
  static auto* map = new OptionMap(initial_default_settings());
  return *map;
}

// Each expansion defines a separate function with its own static map, so the layers share neither
// values nor locks.
#define QUILLMAR_EMPTY_OPTION_MAP(name) \
  OptionMap& name() {                   \
    static auto* map = new OptionMap;   \
    return *map;                        \
  }
QUILLMAR_EMPTY_OPTION_MAP(OVERRIDE_SETTINGS)
QUILLMAR_EMPTY_OPTION_MAP(DEFAULT_LOCAL_SETTINGS)
QUILLMAR_EMPTY_OPTION_MAP(OVERRIDE_LOCAL_SETTINGS)
QUILLMAR_EMPTY_OPTION_MAP(DEFAULT_DISPLAY_SETTINGS)
QUILLMAR_EMPTY_OPTION_MAP(OVERRIDE_DISPLAY_SETTINGS)
QUILLMAR_EMPTY_OPTION_MAP(BUILTIN_SETTINGS)
QUILLMAR_EMPTY_OPTION_MAP(CUSTOM_CLIENT_SETTINGS)
#undef QUILLMAR_EMPTY_OPTION_MAP

std::optional<std::string> layered_option_lookup(const OptionMap& override_map,
                                                 const std::map<std::string, std::string>& plain,
                                                 const OptionMap& default_map, std::string_view key) {
  // The plain map has no lock of its own, so the caller must keep it from changing during the
  // call. Results are copied out while the locks are held. With a default of "a" and a user's
  // entry of "", the answer is the empty text, not "a".
  const std::string k(key);
  std::shared_lock override_lock(override_map.mutex);
  if (auto it = override_map.values.find(k); it != override_map.values.end()) return it->second;
  if (auto it = plain.find(k); it != plain.end()) return it->second;
  std::shared_lock default_lock(default_map.mutex);
  if (auto it = default_map.values.find(k); it != default_map.values.end()) return it->second;
  return std::nullopt;
}

bool option_can_save(const OptionMap& override_map, std::string_view key, const OptionMap& default_map,
                     std::string_view value) {
  {
    std::shared_lock lock(override_map.mutex);
    if (override_map.values.contains(std::string(key))) return false;
  }
  // Leaving out a value equal to the default lets the key follow the default if that changes
  // later.
  return !holds(default_map, key, value);
}

bool register_device_disabled(const OptionMap& builtin) { return holds(builtin, "register-device", "N"); }
bool permanent_password_change_disabled(const OptionMap& builtin) {
  return holds(builtin, "disable-change-permanent-password", "Y");
}
bool unlock_pin_disabled(const OptionMap& builtin) { return holds(builtin, "disable-unlock-pin", "Y"); }

// The map is read on each call, so a changed switch takes effect at once.
bool register_device_disabled() { return register_device_disabled(BUILTIN_SETTINGS()); }
bool permanent_password_change_disabled() { return permanent_password_change_disabled(BUILTIN_SETTINGS()); }
bool unlock_pin_disabled() { return unlock_pin_disabled(BUILTIN_SETTINGS()); }

}  // namespace zeb_common::config
