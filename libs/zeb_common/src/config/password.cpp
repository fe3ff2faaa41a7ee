/*
 * Decides which permanent password is in force, the stored one or the preset, and manages the
 * salt, the one-time password and the unlock PIN. A new password is hashed with the salt, sealed
 * by the store's secrets and written into the Config record, while the preset counts only as long
 * as that record holds no password. Because the stored hash depends on the salt, both are read
 * together and the salt is guarded against replacement. Record changes run inside the store's
 * callbacks, and the one-time password lives in memory behind its own lock.
 */
#include "libs/zeb_common/src/config/password.hpp"

#include <sodium.h>

#include "libs/zeb_common/src/config/trusted_devices.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"

namespace zeb_common::config {
namespace {

constexpr std::string_view kTarget = "zeb_common::config";

// The result points into the text without copying it, so it must not outlive the text's storage.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "00" + base64 of exactly 32 bytes.
std::optional<std::vector<std::uint8_t>> plain_hash_form(std::string_view text) {
  if (!text.starts_with("00")) return std::nullopt;
  auto decoded = password_security::base64_decode(text.substr(2));
  if (!decoded || decoded->size() != 32) return std::nullopt;
  return decoded;
}

// The preset takes two forms. Without a preset salt it is the password itself and is compared as
// text; with one it must be "00" plus a base64 hash, and the candidate is hashed with the preset
// salt before the comparison. An empty candidate or an empty preset never matches.
bool is_preset_password(const PasswordSettings& settings, std::string_view password) {
  auto [preset, preset_salt] = settings.preset();
  if (password.empty() || preset.empty()) return false;
  if (preset_salt.empty()) return password == preset;
  auto expected = plain_hash_form(preset);
  if (!expected) return false;
  auto hash = salted_password_hash(password, preset_salt);
  // sodium_memcmp takes the same time wherever the first difference lies, which an ordinary
  // comparison does not promise.
  bool equal = sodium_memcmp(hash.data(), expected->data(), hash.size()) == 0;
  sodium_memzero(hash.data(), hash.size());
  return equal;
}

// Whether the stored password depends on the current salt.
bool password_is_hashed(const password_security::SecretStore& secrets, const std::string& password) {
  if (secrets.decode_permanent_password_storage(password)) return true;
  if (password.starts_with("01")) return true;
  if (password.size() > 1 && password.starts_with("00")) {
    // The "00" prefix alone does not settle the matter, so decryption is tried: the value counts
    // as hashed only if it was neither decrypted nor reported as needing to be stored.
    auto r = secrets.decrypt_str_or_original(password);
    return !r.decrypted && !r.should_store;
  }
  return false;
}

}  // namespace

// Computes SHA-256 over the password followed directly by the salt. The order is part of the
// stored format: swapping the two updates would make every existing hash stop matching.
std::array<std::uint8_t, 32> salted_password_hash(std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t> salt) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, password.data(), password.size());
  crypto_hash_sha256_update(&state, salt.data(), salt.size());
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256_final(&state, out.data());
  // The state can still hold password bytes in its block buffer. sodium_memzero is used because a
  // compiler may drop a plain memset on a variable that is about to go out of scope.
  sodium_memzero(&state, sizeof state);
  return out;
}

std::array<std::uint8_t, 32> salted_password_hash(std::string_view password, std::string_view salt) {
  return salted_password_hash(bytes_of(password), bytes_of(salt));
}

std::string random_string(std::size_t length, std::string_view alphabet) {
  std::string out;
  // Without this exit the modulo below would divide by zero.
  if (alphabet.empty()) return out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t number = 0;
    randombytes_buf(&number, sizeof number);
    // With the 32 characters of kSaltAlphabet, a number of 35 gives index 3, which is '5'. As 2^64
    // is a multiple of 32, each of those characters is equally likely.
    out += alphabet[number % alphabet.size()];
  }
  return out;
}

// Returns false when changes are disabled or the hash cannot be sealed. True means the password is
// in force, even if nothing had to be written.
bool set_permanent_password(ConfigStore& store, const PasswordSettings& settings, std::string_view password) {
  if (settings.permanent_password_change_disabled()) return false;
  // With nothing stored, the preset already applies, so entering it again is a success that leaves
  // the record empty and uses_preset_password true.
  if (is_preset_password(settings, password) && store.read_config([](const Config& c) { return c.password.empty(); })) {
    return true;
  }
  return store.with_config([&](Config& config) {
    std::string storage;
    // An empty password leaves the storage text empty, which clears the stored password but keeps
    // the salt.
    if (!password.empty()) {
      if (config.salt.empty()) config.salt = random_string(kSaltLength, kSaltAlphabet);
      auto hash = salted_password_hash(password, config.salt);
      storage = store.secrets().encode_permanent_password_storage(hash);
      sodium_memzero(hash.data(), hash.size());
      if (storage.empty()) {
        log::error(kTarget, "Failed to compute permanent password storage; refusing update");
        return false;
      }
    }
    // An unchanged value causes no write and keeps the trusted devices; a changed or cleared
    // password empties their list.
    if (storage != config.password) {
      config.password = std::move(storage);
      store.store_config(config);
      set_trusted_devices(store, {});
    }
    return true;
  });
}

// Both values come from one read, so a password is never paired with the salt of another moment.
std::pair<std::string, std::string> get_permanent_password_storage(ConfigStore& store) {
  return store.read_config([](const Config& c) { return std::pair{c.password, c.salt}; });
}

// Applies the same form rules as is_preset_password without a candidate: a salted preset that is
// not a valid 32-byte hash could never match, so it does not count as usable.
bool preset_password_usable(const PasswordSettings& settings) {
  auto [preset, salt] = settings.preset();
  if (preset.empty()) return false;
  if (salt.empty()) return true;
  return plain_hash_form(preset).has_value();
}

// A stored password takes precedence: if its storage form is not accepted, the answer is false and
// the preset is not consulted.
bool has_permanent_password(ConfigStore& store, const PasswordSettings& settings) {
  auto [password, salt] = get_permanent_password_storage(store);
  if (password.empty()) return preset_password_usable(settings);
  return store.secrets().permanent_password_storage_matches(password, !salt.empty());
}

bool uses_preset_password(ConfigStore& store, const PasswordSettings& settings) {
  bool empty = store.read_config([](const Config& c) { return c.password.empty(); });
  return empty && preset_password_usable(settings);
}

std::string get_salt(ConfigStore& store) {
  std::string salt = store.read_config([](const Config& c) { return c.salt; });
  if (!salt.empty()) return salt;
  std::string generated = random_string(kSaltLength, kSaltAlphabet);
  // Two first callers may both generate: only the first one is stored, and
  // every caller answers the salt now stored.
  return store.with_config([&](Config& config) {
    if (config.salt.empty()) {
      config.salt = std::move(generated);
      store.store_config(config);
    }
    return config.salt;
  });
}

void set_salt(ConfigStore& store, std::string salt) {
  store.with_config([&](Config& config) {
    if (config.salt == salt) return;
    // A hash made with the old salt could not be verified with a new one, so the change is refused
    // and only logged. If the salt is empty there is none to protect, and the new one is accepted
    // with a warning.
    if (!config.password.empty() && password_is_hashed(store.secrets(), config.password)) {
      if (!config.salt.empty()) {
        log::error(kTarget, "Refusing to set salt because permanent password is hashed");
        return;
      }
      log::warn(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
    }
    config.salt = std::move(salt);
    store.store_config(config);
  });
}

std::string generate_temporary_password(const PasswordSettings& settings) {
  const std::string length_option = settings.option("temporary-password-length");
  // Only the exact texts "10" and "8" are honoured; an unset option or another number such as "12"
  // gives 6.
  std::size_t length = length_option == "10" ? 10 : length_option == "8" ? 8 : 6;
  bool numeric = settings.option("allow-numeric-one-time-password") == "Y";
  return random_string(length, numeric ? kDigits : kSaltAlphabet);
}

std::string get_unlock_pin(ConfigStore& store, const PasswordSettings& settings) {
  // While the PIN is disabled a stored one reads as empty but remains in the record, and
  // set_unlock_pin ignores changes.
  if (settings.unlock_pin_disabled()) return "";
  return store.read_config2([](const Config2& c) { return c.unlock_pin; });
}

void set_unlock_pin(ConfigStore& store, const PasswordSettings& settings, std::string pin) {
  if (settings.unlock_pin_disabled()) return;
  store.with_config2([&](Config2& config) {
    if (config.unlock_pin == pin) return;
    config.unlock_pin = std::move(pin);
    store.store_config2(config);
  });
}

// All three options must hold exactly these values, so an unset option means no.
bool hide_cm_allowed(const PasswordSettings& settings) {
  return settings.option("approve-mode") == "password" &&
         settings.option("verification-method") == "use-permanent-password" && settings.option("allow-hide-cm") == "Y";
}

TemporaryPassword::TemporaryPassword(std::function<std::string()> generate) : generate_(std::move(generate)) {}

void TemporaryPassword::ensure() {
  // If generate_ throws, call_once leaves the flag unset and the next caller tries again.
  std::call_once(once_, [this] {
    std::string value = generate_();
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  });
}

std::string TemporaryPassword::get() {
  ensure();
  std::shared_lock lock(mutex_);
  return value_;
}

void TemporaryPassword::update() {
  // The first generation must be over before a new value is set. Otherwise a later get() would
  // still run it and overwrite the updated password.
  ensure();
  // Generating before taking the lock keeps readers from waiting for it.
  std::string value = generate_();
  std::unique_lock lock(mutex_);
  value_ = std::move(value);
}

}  // namespace zeb_common::config
