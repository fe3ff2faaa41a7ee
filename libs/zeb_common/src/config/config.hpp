#pragma once
// The configuration store as the rest of the system uses it: the settings
// records CONFIG and CONFIG2 with their whole-record accessors, the host key
// pair, the host id, options, passwords and trusted devices.
#include <utility>

#include "libs/zeb_common/src/config/config_store.hpp"
#include "libs/zeb_common/src/config/id.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/password.hpp"
#include "libs/zeb_common/src/config/records.hpp"
#include "libs/zeb_common/src/config/trusted_devices.hpp"

namespace zeb_common::config {

Config get_config();
bool set_config(Config config);
Config2 get_config2();
bool set_config2(Config2 config);
void store_config(const Config& config);
void store_config2(const Config2& config);
// Whether Quillmar.toml / Quillmar2.toml hold CONFIG / CONFIG2 as last stored.
bool config_stored();
bool config2_stored();
Config load_config_file();
Config2 load_config2_file();
// (secret key 64 bytes, public key 32 bytes).
KeyPair get_key_pair();

}  // namespace zeb_common::config
