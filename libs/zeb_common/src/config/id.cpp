/*
 * Produces ids for this host and reads or changes the id and the key-confirmed mark in a
 * ConfigStore. A stored id wins; when it is empty, get_id asks the store for a new one and saves
 * it, so later calls answer the same text until it is changed. The setters edit the config inside
 * the store's callback and save only when the value differs. The two generators work from a
 * HostInfo alone and touch no stored config.
 */
#include "libs/zeb_common/src/config/id.hpp"

#include <algorithm>
#include <cstdint>

#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"

namespace zeb_common::config {
namespace {
constexpr std::string_view kTarget = "zeb_common::config";
}

std::optional<std::string> mac_auto_id(sys::HostInfo& host) {
  auto addresses = host.link_layer_addresses();
  if (!addresses) return std::nullopt;
  auto it = std::find_if(addresses->begin(), addresses->end(), [](const sys::MacAddress& m) {
    return std::any_of(m.begin(), m.end(), [](std::uint8_t b) { return b != 0; });
  });
  if (it == addresses->end()) return std::nullopt;
  const sys::MacAddress& m = *it;
  // Keeps the low 29 bits of the last four bytes, so the number is at most 536870911. For example,
  // 00:11:22:33:44:55 gives 0x02334455, since 0x22 & 0x1f is 0x02, and the id is "36914261".
  const std::uint32_t number = (std::uint32_t{m[2] & 0x1fu} << 24) | (std::uint32_t{m[3]} << 16) |
                               (std::uint32_t{m[4]} << 8) | std::uint32_t{m[5]};
  log::info(kTarget, "Generated id {}", number);
  return std::to_string(number);
}

std::optional<std::string> auto_id(sys::HostInfo& host, const std::optional<std::string>& allow_hostname_as_id) {
  if (allow_hostname_as_id && *allow_hostname_as_id == "Y") {
    auto name = host.host_name();
    std::string error;
    if (name && sys::is_valid_utf8(*name)) {
      std::string id = std::move(*name);
      // Spaces become dashes, so "my pc" gives "my-pc"; other characters stay.
      std::replace(id.begin(), id.end(), ' ', '-');
      return id;
    }
    error = name ? "Hostname not valid UTF-8" : name.error().message;
    log::warn(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", error);
  }
  return mac_auto_id(host);
}

std::string get_id(ConfigStore& store) {
  std::string id = store.read_config([](const Config& c) { return c.id; });
  if (!id.empty()) return id;
  std::string generated = store.new_host_id(1);
  // Two first callers may both generate: only the first one is stored, and
  // every caller answers the id now stored.
  return store.with_config([&](Config& config) {
    if (config.id.empty()) {
      config.id = std::move(generated);
      store.store_config(config);
    }
    return config.id;
  });
}

void set_id(ConfigStore& store, std::string id) {
  // Exactly 128 characters pass and 129 are refused. An empty id passes too, and makes the next
  // get_id generate one.
  if (password_security::char_count(id) > kMaxIdChars) {
    log::error(kTarget, "Refusing an id longer than {} characters; the id stays unchanged", kMaxIdChars);
    return;
  }
  store.with_config([&](Config& config) {
    if (config.id == id) return;
    config.id = std::move(id);
    store.store_config(config);
  });
}

bool get_key_confirmed(ConfigStore& store) {
  return store.read_config([](const Config& c) { return c.key_confirmed; });
}

void set_key_confirmed(ConfigStore& store, bool confirmed) {
  store.with_config([&](Config& config) {
    if (config.key_confirmed == confirmed) return;
    config.key_confirmed = confirmed;
    // Reached only when the mark goes from true to false, as an unchanged mark has already
    // returned.
    if (!confirmed) config.keys_confirmed.clear();
    store.store_config(config);
  });
}

}  // namespace zeb_common::config
