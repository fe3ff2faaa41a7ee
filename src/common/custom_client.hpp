#pragma once
// The signed custom-client file ("custom.txt" in the bundle's resources): it
// may rename the application and preset options of the default and override
// layers, the built-in settings and further texts. It is applied once at
// start-up and never written back.
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/zeb_common/src/config/option_maps.hpp"

namespace libquillmar::common {

inline constexpr std::string_view LOG_TARGET = "libquillmar::common";

using SettingsMap = zeb_common::config::OptionMap::Values;

// A key list as a lookup table: the dash form of each listed name (every '_'
// turned into '-') to the listed name.
using KeyTable = std::unordered_map<std::string, std::string>;

struct KeyLists {
  KeyTable display;
  KeyTable local;
  KeyTable settings;
  KeyTable builtin;
};

// The four fixed lists: display, local, option and built-in keys.
const KeyLists& custom_key_lists();

// The local key that makes the user interface send its HTTP requests through
// the core's HTTP client.
inline constexpr std::string_view USE_CORE_HTTP_CLIENT_KEY = "use-core-http-client";

// The maps of one layer, locked by the caller (display, local, option map,
// then the built-in map).
struct LayerMaps {
  SettingsMap& display;
  SettingsMap& local;
  SettingsMap& options;
  SettingsMap& builtin;
};

// Applies one "default-settings" / "override-settings" value: members in
// ascending byte order of their names, texts only; a listed key goes to its
// map under its listed name, an unlisted key to all four maps under both its
// underscore and its dash form. A value that is not an object changes nothing.
void apply_custom_settings(const nlohmann::json& value, const KeyLists& lists, LayerMaps maps);

// Where the file's content goes: the process-wide APP_NAME and option maps,
// or a test's own.
class CustomClientTarget {
 public:
  virtual ~CustomClientTarget() = default;
  virtual void set_app_name(std::string name) = 0;
  // Runs f with the four maps of layer 0 (default) or 1 (override) locked.
  virtual void with_layer(int layer, const std::function<void(LayerMaps)>& f) = 0;
  virtual void set_custom_setting(std::string name, std::string value) = 0;
};

// APP_NAME and the process-wide option maps, each taken under its lock.
CustomClientTarget& process_custom_client_target();

// Verifies one custom-client text (base64 of an Ed25519-signed JSON object)
// with the given public key (standard base64) and applies it. On any failure
// one error line is logged and nothing changes.
void read_custom_client(std::string_view text, std::string_view public_key_base64, CustomClientTarget& target);
// The same with the built-in key, into the process-wide maps.
void read_custom_client(std::string_view text);

// Reads <dir of executable>/../Resources/custom.txt when it exists, trims
// white space around it and reads it. Missing file: nothing, silently.
void load_custom_client_from(const std::filesystem::path& executable, std::string_view public_key_base64,
                             CustomClientTarget& target);
// Start-up: the running executable, the built-in key, the process-wide maps.
void load_custom_client();

// Unicode white space removed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace libquillmar::common
