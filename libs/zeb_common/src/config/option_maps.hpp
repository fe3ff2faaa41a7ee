#pragma once
// The process-wide option layers around the user's own options (default,
// override, local, display, built-in and custom-client maps), the two rules
// every layered option read and every option write goes by, and the three
// built-in switches. Option values are texts; switches are "Y" and "N"; an
// option set nowhere reads as the empty text.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zeb_common::config {

inline constexpr int RELAY_PORT = 21117;

// A text-to-text map behind its own reader-writer lock. Callers that need
// several steps under one lock take `mutex` themselves.
class OptionMap {
 public:
  using Values = std::unordered_map<std::string, std::string>;

  OptionMap() = default;
  explicit OptionMap(Values initial) : values(std::move(initial)) {}
  OptionMap(const OptionMap&) = delete;
  OptionMap& operator=(const OptionMap&) = delete;

  std::optional<std::string> get(std::string_view key) const;  // read lock
  void set(std::string key, std::string value);                // write lock
  Values snapshot() const;                                     // read lock

  mutable std::shared_mutex mutex;
  Values values;
};

// The process-wide layers, each created on first use. DEFAULT_SETTINGS starts
// with the default rendezvous server ("custom-rendezvous-server"), its relay
// ("relay-server", host + ":21117") and its public key ("key"); every other
// map starts empty. The custom-client configuration fills them at start-up.
OptionMap& DEFAULT_SETTINGS();
OptionMap& OVERRIDE_SETTINGS();
OptionMap& DEFAULT_LOCAL_SETTINGS();
OptionMap& OVERRIDE_LOCAL_SETTINGS();
OptionMap& DEFAULT_DISPLAY_SETTINGS();
OptionMap& OVERRIDE_DISPLAY_SETTINGS();
OptionMap& BUILTIN_SETTINGS();
OptionMap& CUSTOM_CLIENT_SETTINGS();

// The initial content of DEFAULT_SETTINGS.
OptionMap::Values initial_default_settings();

// The value of `key`: the override map's when it holds the key (even an
// empty value), else the plain map's when it holds it, else the default
// map's; nothing when no map holds it. The override lock is held while the
// default lock is taken.
std::optional<std::string> layered_option_lookup(const OptionMap& override_map,
                                                 const std::map<std::string, std::string>& plain,
                                                 const OptionMap& default_map, std::string_view key);

// Whether a user's value may be stored: false when the override map holds the
// key (any value), false when the default map holds it with this very value,
// true otherwise. The override lock is released before the default lock.
bool option_can_save(const OptionMap& override_map, std::string_view key, const OptionMap& default_map,
                     std::string_view value);

// Built-in switches over BUILTIN_SETTINGS (or the given map), each an exact
// comparison of one value; an absent key gives false.
bool register_device_disabled();            // "register-device" is "N"
bool permanent_password_change_disabled();  // "disable-change-permanent-password" is "Y"
bool unlock_pin_disabled();                 // "disable-unlock-pin" is "Y"
bool register_device_disabled(const OptionMap& builtin);
bool permanent_password_change_disabled(const OptionMap& builtin);
bool unlock_pin_disabled(const OptionMap& builtin);

}  // namespace zeb_common::config
