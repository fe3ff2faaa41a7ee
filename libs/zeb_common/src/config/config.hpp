#pragma once
// The configuration store as the rest of the system uses it: the settings
// records CONFIG and CONFIG2 with their whole-record accessors, the host key
// pair, the host id, options, passwords and trusted devices.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/platform/error.hpp"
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

// The process-wide values the store builds over its own records: MACHINE_UID
// (the host public key stands in when it cannot be read) and the secret store
// keyed by it.
namespace zeb_common {

class MachineUid;  // libs/zeb_common/src/lib/machine_uid.hpp
MachineUid& process_machine_uid();
std::vector<std::uint8_t> get_machine_uid();

}  // namespace zeb_common

namespace zeb_common::password_security {

const SecretStore& process_secret_store();

std::optional<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> data, bool encrypt);
std::string encrypt_str_or_original(std::string_view text, std::size_t max_len);
DecryptResult decrypt_str_or_original(std::string_view text);
std::string encrypt_or_keep(std::string_view plain, std::string_view stored);
std::pair<std::string, bool> decrypt_current_storage(std::string_view text);
std::optional<std::array<std::uint8_t, 32>> decode_permanent_password_storage(std::string_view text);
sys::Result<void> validate_permanent_password_storage(config::Config& config);
bool permanent_password_storage_matches(std::string_view storage, bool salt_present);
std::string encode_permanent_password_storage(std::span<const std::uint8_t, 32> hash);

}  // namespace zeb_common::password_security
