// The custom-client file applied to the process: APP_NAME and the option
// maps, with the built-in verification key.
#include <mutex>
#include <shared_mutex>

#include "libs/platform/executable_path.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "src/common/custom_client.hpp"
#include "src/common/custom_client_key.hpp"

namespace libquillmar::common {
namespace {

namespace config = zeb_common::config;

class ProcessTarget final : public CustomClientTarget {
 public:
  void set_app_name(std::string name) override { config::app_name_global().set(std::move(name)); }

  // Layer 0 picks the default maps and any other number the override maps.
  void with_layer(int layer, const std::function<void(LayerMaps)>& f) override {
    config::OptionMap& display = layer == 0 ? config::DEFAULT_DISPLAY_SETTINGS() : config::OVERRIDE_DISPLAY_SETTINGS();
    config::OptionMap& local = layer == 0 ? config::DEFAULT_LOCAL_SETTINGS() : config::OVERRIDE_LOCAL_SETTINGS();
    config::OptionMap& options = layer == 0 ? config::DEFAULT_SETTINGS() : config::OVERRIDE_SETTINGS();
    // There is one built-in map for both layers, so a built-in key in "override-settings" replaces
    // the value that "default-settings" gave it.
    config::OptionMap& builtin = config::BUILTIN_SETTINGS();
    // Lock order: display, local, option map, built-in; released in reverse.
    std::unique_lock display_lock(display.mutex);
    std::unique_lock local_lock(local.mutex);
    std::unique_lock options_lock(options.mutex);
    std::unique_lock builtin_lock(builtin.mutex);
    // f runs with all four locks held, so other holders of these mutexes never see a half-applied
    // layer. The references are protected only during the call, and f must not keep them.
    f(LayerMaps{display.values, local.values, options.values, builtin.values});
  }

  void set_custom_setting(std::string name, std::string value) override {
    config::CUSTOM_CLIENT_SETTINGS().set(std::move(name), std::move(value));
  }
};

}  // namespace

CustomClientTarget& process_custom_client_target() {
  // Never deleted, so the reference remains usable during process shutdown.
  static ProcessTarget* target = new ProcessTarget;
  return *target;
}

void read_custom_client(std::string_view text) {
  read_custom_client(text, CUSTOM_CLIENT_PUBLIC_KEY, process_custom_client_target());
}

void load_custom_client() {
  auto exe = sys::executable_path();
  // Without a path to the executable there is no place to look for the file, and start-up goes on
  // without presets.
  if (!exe) return;
  load_custom_client_from(*exe, CUSTOM_CLIENT_PUBLIC_KEY, process_custom_client_target());
}

}  // namespace libquillmar::common
