#pragma once
// Registration of a switch-sides grant with the self-hosted API server: a
// double SHA-256 verifier of the switch code, signed with the device key.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/zeb_common/src/config/config_store.hpp"
#include "src/common/api_request.hpp"

namespace libquillmar::zebs_http::sync {

inline constexpr std::string_view LOG_SYNC = "libquillmar::zebs_http::sync";

// base64(SHA-256("switch-grant-verifier\0" || base64(SHA-256(code)))).
std::string switch_code_verifier(std::string_view code);

// "switch-grant\0" id "\0" verifier "\0" timestamp: the bytes that are signed.
std::string switch_grant_message(std::string_view id, std::string_view verifier, std::string_view timestamp);

struct SwitchGrantEnv {
  const common::ApiEnv* api = nullptr;
  std::function<std::string()> get_id;
  std::function<zeb_common::config::KeyPair()> get_key_pair;
  std::function<std::int64_t()> unix_millis;  // the wall clock
  // The configuration store's identity and the process-wide API set-up.
  static SwitchGrantEnv process();
};

// Tells the API server that this device grants the switch `code`; every
// outcome is only logged.
boost::asio::awaitable<void> register_switch_grant(const SwitchGrantEnv& env, std::string code);
boost::asio::awaitable<void> register_switch_grant(std::string code);

}  // namespace libquillmar::zebs_http::sync
