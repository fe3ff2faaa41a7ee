/*
 * Registers a switch code with the API server by sending the device id, a hash made from the code,
 * a timestamp and a signature over these. register_switch_grant settles everything that stays the
 * same between tries (server, verifier, id, secret key), then signs and posts in a loop of at most
 * two rounds. A rejection that carries the server's own time replaces the timestamp and leads to
 * the second round; every other outcome ends the coroutine. The clock, the identity and the API
 * set-up come in through SwitchGrantEnv, and failures go to the log because the caller gets no
 * result.
 */
#include "src/zebs_http/sync/switch_grant.hpp"

#include <sodium.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "libs/zeb_common/src/config/config.hpp"
#include "libs/zeb_common/src/config/id.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/secret_bytes.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"

namespace libquillmar::zebs_http::sync {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;
using zeb_common::password_security::base64_encode;

namespace {

// The explicit length 22 is the 21 letters and hyphens plus the NUL; built from the bare literal,
// the view would stop before the NUL and each verifier would change.
constexpr std::string_view VERIFIER_LABEL{"switch-grant-verifier\0", 22};
constexpr std::string_view MESSAGE_LABEL = "switch-grant";
constexpr int MAX_ATTEMPTS = 2;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sha256_base64(std::string_view data) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes_of(data).data(), data.size());
  return base64_encode(digest);
}

// The ordered type keeps the members in the order they are set here. With the replace handler,
// invalid UTF-8 is written as the replacement character, where the default handler would throw out
// of the coroutine.
std::string json_body(const std::string& id, const std::string& signature, const std::string& verifier,
                      const std::string& timestamp) {
  nlohmann::ordered_json body;
  body["id"] = id;
  body["signature"] = signature;
  body["switch_code_verifier"] = verifier;
  body["timestamp"] = timestamp;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The server's time of a rejection: an integer that fits a signed 64-bit value.
std::optional<std::int64_t> server_time(const nlohmann::json& reply) {
  auto it = reply.find("server_time");
  if (it == reply.end()) return std::nullopt;
  // The unsigned test must come first, because the library's is_number_integer is also true for
  // unsigned numbers. 9223372036854775808, one above the signed maximum, is thus refused and not
  // wrapped to a negative time. Fractions and numbers in quotes give no time.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string timestamp_now(const SwitchGrantEnv& env) {
  const std::int64_t ms = env.unix_millis();
  // Whole seconds, rounded down: 1700000000999 ms gives "1700000000". A clock set before 1970
  // gives "0".
  return std::to_string(ms < 0 ? 0 : ms / 1000);
}

}  // namespace

std::string switch_code_verifier(std::string_view code) {
  // The inner hash goes in as its base64 text, not as the raw digest; the server can only get the
  // same verifier from the same form.
  std::string inner = std::string(VERIFIER_LABEL) + sha256_base64(code);
  return sha256_base64(inner);
}

std::string switch_grant_message(std::string_view id, std::string_view verifier, std::string_view timestamp) {
  std::string message(MESSAGE_LABEL);
  // The NUL bytes mark where each part ends, so id "ab" with verifier "c" cannot give the same
  // signed bytes as id "a" with verifier "bc".
  message += '\0';
  message += id;
  message += '\0';
  message += verifier;
  message += '\0';
  message += timestamp;
  return message;
}

SwitchGrantEnv SwitchGrantEnv::process() {
  SwitchGrantEnv env;
  env.api = &common::ApiEnv::process();
  env.get_id = [] { return zeb_common::config::get_id(); };
  env.get_key_pair = [] { return zeb_common::config::get_key_pair(); };
  env.unix_millis = [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  return env;
}

// The coroutine keeps only a reference to `env`, which must therefore outlive it; `code` is taken
// by value and lives in the coroutine's own frame.
asio::awaitable<void> register_switch_grant(const SwitchGrantEnv& env, std::string code) {
  const common::ApiEnv& api_env = *env.api;
  const std::string api = common::resolve_api_server(api_env, api_env.ui_option("api-server"),
                                                     api_env.ui_option("custom-rendezvous-server"));
  if (api.empty() || api_env.is_public_server(api)) co_return;

  const std::string verifier = switch_code_verifier(code);
  std::string timestamp = timestamp_now(env);
  const std::string id = env.get_id();
  zeb_common::SecretBytes secret;
  {
    auto pair = env.get_key_pair();
    // A key of another length leaves `secret` empty and ends in the error below, since
    // crypto_sign_detached reads a full-length key without checking. The wipe must follow the
    // construction of `secret`, and it runs for a key of the wrong length too.
    if (pair.first.size() == crypto_sign_SECRETKEYBYTES) secret = zeb_common::SecretBytes(pair.first);
    if (!pair.first.empty()) sodium_memzero(pair.first.data(), pair.first.size());
  }
  if (secret.empty()) {
    zlog::error(LOG_SYNC, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = api + "/api/switch-grant";

  for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
    // Message and signature are made anew in each round because the timestamp is part of the
    // signed bytes; the old signature would not fit the new time.
    const std::string message = switch_grant_message(id, verifier, timestamp);
    std::uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, bytes_of(message).data(), message.size(), secret.data());
    std::string body = json_body(id, base64_encode(signature), verifier, timestamp);
    std::string request_url = url;
    std::string header;
    auto result =
        co_await common::post_api_request(api_env, std::move(request_url), std::move(body), std::move(header));
    if (!result) {
      zlog::error(LOG_SYNC, "Failed to register switch grant: {}", result.error());
      co_return;
    }
    nlohmann::json reply;
    std::string parse_error;
    try {
      reply = nlohmann::json::parse(*result);
    } catch (const nlohmann::json::exception& e) {
      parse_error = e.what();
    }
    if (!parse_error.empty()) {
      zlog::error(LOG_SYNC, "Failed to register switch grant: invalid response: {}", parse_error);
      co_return;
    }
    // Only a JSON object with a boolean "accepted" counts as an answer; for example 1 or "true" is
    // logged as a missing answer and not retried.
    const auto accepted = reply.is_object() ? reply.find("accepted") : reply.end();
    if (!reply.is_object() || accepted == reply.end() || !accepted->is_boolean()) {
      zlog::error(LOG_SYNC, "Failed to register switch grant: missing accepted response");
      co_return;
    }
    if (accepted->get<bool>()) co_return;
    const auto time = server_time(reply);
    if (!time) {
      zlog::error(LOG_SYNC, "Failed to register switch grant: rejected by server");
      co_return;
    }
    if (attempt == MAX_ATTEMPTS) {
      zlog::error(LOG_SYNC, "Failed to register switch grant after retrying with server time");
      co_return;
    }
    zlog::warn(LOG_SYNC, "Switch grant timestamp rejected, retrying with server time");
    // Only the timestamp changes for the second round; id and verifier stay as they were.
    timestamp = std::to_string(*time);
  }
}

asio::awaitable<void> register_switch_grant(std::string code) {
  // Created on the first call and never deleted, so the reference held by a suspended coroutine
  // stays valid even while the process shuts down.
  static const SwitchGrantEnv* env = new SwitchGrantEnv(SwitchGrantEnv::process());
  co_await register_switch_grant(*env, std::move(code));
}

}  // namespace libquillmar::zebs_http::sync
