#pragma once
// Protection of the secrets kept in the settings files: sealing under a key
// derived from the machine UID, the "00" encrypted text form and the storage
// forms of the permanent password.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"

namespace zeb_common::password_security {

struct DecryptResult {
  std::string text;
  bool decrypted = false;
  bool should_store = false;

  friend bool operator==(const DecryptResult&, const DecryptResult&) = default;
};

// The limits the settings records pass.
inline constexpr std::size_t kMaxSecretChars = 128;
inline constexpr std::size_t kMaxTrustedDevicesChars = 0x100000;

class SecretStore {
 public:
  struct Deps {
    // `get_machine_uid`.
    std::function<std::vector<std::uint8_t>()> machine_uid;
    // The host public key for the last opening attempt: KEY_PAIR_CACHE, filled
    // from the Config file when empty; nothing when no pair exists.
    std::function<std::optional<std::vector<std::uint8_t>>()> host_public_key;
  };

  explicit SecretStore(Deps deps);

  // Sealing never fails (nullopt only if memory runs out); opening fails when
  // no key opens the data.
  std::optional<std::vector<std::uint8_t>> symmetric_crypt(std::span<const std::uint8_t> data, bool encrypt) const;

  // "" for the empty text, for a text over max_len characters and whenever
  // sealing fails: a plain secret is never handed back for storing.
  std::string encrypt_str_or_original(std::string_view text, std::size_t max_len) const;
  DecryptResult decrypt_str_or_original(std::string_view text) const;
  std::string encrypt_or_keep(std::string_view plain, std::string_view stored) const;

  // Permanent-password storage forms.
  std::pair<std::string, bool> decrypt_current_storage(std::string_view text) const;
  std::optional<std::array<std::uint8_t, 32>> decode_permanent_password_storage(std::string_view text) const;
  // The stored `password` of a Config record (with its `salt`) is usable:
  // a legacy sealed form is opened in place.
  sys::Result<void> validate_permanent_password_storage(std::string& password, std::string_view salt) const;
  bool permanent_password_storage_matches(std::string_view storage, bool salt_present) const;
  // The "01" hash form of a 32-byte hash; "" when sealing fails.
  std::string encode_permanent_password_storage(std::span<const std::uint8_t, 32> hash) const;

 private:
  Deps deps_;
};

// True when the text is longer than two bytes, starts with "00" and the rest
// is base64 of at least 16 bytes.
bool looks_encrypted(std::string_view text);
// True when the text is "01" followed by base64 of at least 41 bytes (the
// length of a sealed form).
bool looks_sealed_current_storage(std::string_view text);

}  // namespace zeb_common::password_security
