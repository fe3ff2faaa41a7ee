#pragma once
// The permanent password (salted hash, sealed), its salt, the preset password
// of the custom-client configuration, the one-time password and the unlock PIN.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "libs/zeb_common/src/config/config_store.hpp"

namespace zeb_common::config {

inline constexpr std::string_view kSaltAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::size_t kSaltLength = 32;

// What the password rules read beside the records: the built-in switches,
// the preset password and salt of CUSTOM_CLIENT_SETTINGS, and get_option.
struct PasswordSettings {
  std::function<bool()> permanent_password_change_disabled;
  std::function<bool()> unlock_pin_disabled;
  std::function<std::pair<std::string, std::string>()> preset;  // ("password", "salt")
  std::function<std::string(std::string_view)> option;
};

std::array<std::uint8_t, 32> salted_password_hash(std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t> salt);
std::array<std::uint8_t, 32> salted_password_hash(std::string_view password, std::string_view salt);
// n characters, each alphabet[random 64-bit number % alphabet size].
std::string random_string(std::size_t length, std::string_view alphabet);

bool set_permanent_password(ConfigStore& store, const PasswordSettings& settings, std::string_view password);
std::pair<std::string, std::string> get_permanent_password_storage(ConfigStore& store);
bool has_permanent_password(ConfigStore& store, const PasswordSettings& settings);
bool preset_password_usable(const PasswordSettings& settings);
bool uses_preset_password(ConfigStore& store, const PasswordSettings& settings);
std::string get_salt(ConfigStore& store);
void set_salt(ConfigStore& store, std::string salt);
std::string generate_temporary_password(const PasswordSettings& settings);
std::string get_unlock_pin(ConfigStore& store, const PasswordSettings& settings);
void set_unlock_pin(ConfigStore& store, const PasswordSettings& settings, std::string pin);
bool hide_cm_allowed(const PasswordSettings& settings);

// TEMPORARY_PASSWORD: created with a generated value on first access.
class TemporaryPassword {
 public:
  explicit TemporaryPassword(std::function<std::string()> generate);
  std::string get();
  void update();

 private:
  void ensure();
  std::function<std::string()> generate_;
  std::once_flag once_;
  std::shared_mutex mutex_;
  std::string value_;
};

// Process-wide (CONFIG, CONFIG2, the option maps and TEMPORARY_PASSWORD).
const PasswordSettings& process_password_settings();
bool set_permanent_password(std::string_view password);
std::pair<std::string, std::string> get_permanent_password_storage();
bool has_permanent_password();
std::pair<std::string, std::string> preset_permanent_password();
bool preset_password_usable();
bool uses_preset_password();
std::string get_salt();
void set_salt(std::string salt);
std::string generate_temporary_password();
void update_temporary_password();
std::string temporary_password();
std::string get_unlock_pin();
void set_unlock_pin(std::string pin);
bool hide_cm_allowed();

}  // namespace zeb_common::config
