#pragma once
// The host id: generating one from the host name or a hardware address, and
// reading and setting the id and the key-confirmation marker of CONFIG.
#include <optional>
#include <string>

#include "libs/platform/host_info.hpp"
#include "libs/zeb_common/src/config/config_store.hpp"

namespace zeb_common::config {

inline constexpr std::size_t kMaxIdChars = 128;

// `get_mac_auto_id`: from the first non-zero link-layer address.
std::optional<std::string> mac_auto_id(sys::HostInfo& host);
// `get_auto_id`: the host name when the built-in switch "allow-hostname-as-id"
// is exactly "Y" (and the name can be read), else the hardware-address id.
std::optional<std::string> auto_id(sys::HostInfo& host, const std::optional<std::string>& allow_hostname_as_id);

// On a store (the process-wide wrappers below use CONFIG).
std::string get_id(ConfigStore& store);
void set_id(ConfigStore& store, std::string id);
bool get_key_confirmed(ConfigStore& store);
void set_key_confirmed(ConfigStore& store, bool confirmed);

std::optional<std::string> get_auto_id();
std::optional<std::string> get_mac_auto_id();
std::string get_id();
void set_id(std::string id);
bool get_key_confirmed();
void set_key_confirmed(bool confirmed);

}  // namespace zeb_common::config
