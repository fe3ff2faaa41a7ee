/*
 * Seals short secrets into printable text and opens them again. symmetric_crypt does the work on
 * bytes, and the text methods wrap it in base64 behind a two-character prefix: "00" for ordinary
 * secrets, "01" for the permanent password's storage. The permanent password is nested, with a
 * "00" hash text inside the sealed "01" form. Input that does not open is handed back unchanged
 * with flags, so callers must read the flags before treating the text as plain.
 */
#include "libs/zeb_common/src/password_security/password_security.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/secret_bytes.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"

namespace zeb_common::password_security {
namespace {

constexpr std::string_view kTarget = "zeb_common::password_security";
constexpr std::string_view kPasswordTarget = "zeb_common::config::permanent_password";
constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kHeader = 1 + crypto_secretbox_NONCEBYTES;            // 25
constexpr std::size_t kMinVersioned = kHeader + crypto_secretbox_MACBYTES;  // 41

// The first 32 bytes of the source, zero-padded when shorter.
SecretBytes derive_key(std::span<const std::uint8_t> source) {
  SecretBytes key(crypto_secretbox_KEYBYTES);
  // An empty source may have a null data(), which memcpy must not be given.
  if (!source.empty()) std::memcpy(key.data(), source.data(), std::min(source.size(), key.size()));
  return key;
}

// Tries two layouts under one key: version byte, nonce and sealed data, then sealed data alone
// with a zero nonce. A first byte equal to kVersion does not settle it, since headerless
// ciphertext can start with that byte by chance; so a failed first attempt falls through to the
// second.
std::optional<std::vector<std::uint8_t>> open_with(const SecretBytes& key, std::span<const std::uint8_t> data) {
  if (data.size() >= kMinVersioned && data[0] == kVersion) {
    auto sealed = data.subspan(kHeader);
    std::vector<std::uint8_t> plain(sealed.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), data.data() + 1, key.data()) == 0) {
      return plain;
    }
    sodium_memzero(plain.data(), plain.size());
  }
  // Exactly 16 bytes is a valid input here: a MAC over an empty plaintext.
  if (data.size() >= crypto_secretbox_MACBYTES) {
    std::uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
    std::vector<std::uint8_t> plain(data.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), data.data(), data.size(), nonce, key.data()) == 0) {
      return plain;
    }
    sodium_memzero(plain.data(), plain.size());
  }
  return std::nullopt;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::vector<std::uint8_t>> decode_after_prefix(std::string_view text, std::string_view prefix) {
  // A prefix with nothing behind it does not count as an encoded form.
  if (text.size() <= prefix.size() || !text.starts_with(prefix)) return std::nullopt;
  return base64_decode(text.substr(prefix.size()));
}

}  // namespace

// Judges the shape only and tries no key, so a plain text that happens to have this shape is also
// reported as encrypted.
bool looks_encrypted(std::string_view text) {
  auto decoded = decode_after_prefix(text, "00");
  return decoded && decoded->size() >= crypto_secretbox_MACBYTES;
}

bool looks_sealed_current_storage(std::string_view text) {
  auto decoded = decode_after_prefix(text, "01");
  return decoded && decoded->size() >= kMinVersioned;
}

SecretStore::SecretStore(Deps deps) : deps_(std::move(deps)) {}

// Sealing uses the machine UID key alone. Opening tries that key first and then one derived from
// the host public key, so data sealed under either can be read. machine_uid must be set, because
// calling an empty std::function throws something other than the bad_alloc caught here;
// host_public_key may be left empty.
std::optional<std::vector<std::uint8_t>> SecretStore::symmetric_crypt(std::span<const std::uint8_t> data,
                                                                      bool encrypt) const {
  try {
    // The UID is read before any KEY_PAIR_CACHE use below: its own fallback
    // takes that mutex.
    std::vector<std::uint8_t> uid = deps_.machine_uid();
    SecretBytes key = derive_key(uid);
    if (encrypt) {
      // The output is 41 bytes longer than the input: a 5-byte secret gives 46 bytes.
      std::vector<std::uint8_t> out(kHeader + crypto_secretbox_MACBYTES + data.size());
      out[0] = kVersion;
      // A fresh nonce for each call makes two sealings of the same text differ, so stored forms
      // cannot be compared to find out whether the secrets are equal.
      randombytes_buf(out.data() + 1, crypto_secretbox_NONCEBYTES);
      crypto_secretbox_easy(out.data() + kHeader, data.data(), data.size(), out.data() + 1, key.data());
      return out;
    }
    if (auto plain = open_with(key, data)) return plain;
    key.wipe();
    auto public_key = deps_.host_public_key ? deps_.host_public_key() : std::nullopt;
    if (!public_key) return std::nullopt;
    if (*public_key == uid) return std::nullopt;  // the UID itself was the public key
    SecretBytes second = derive_key(*public_key);
    return open_with(second, data);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string SecretStore::encrypt_str_or_original(std::string_view text, std::size_t max_len) const {
  if (text.empty()) return "";
  // This test comes before the length limit because a sealed text is longer than its secret and
  // may exceed max_len.
  if (looks_encrypted(text)) {
    log::error(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (char_count(text) > max_len) return "";
  auto sealed = symmetric_crypt(bytes_of(text), true);
  if (!sealed) return "";
  return "00" + base64_encode(*sealed);
}

// The flags tell three outcomes apart: decrypted means the text was opened, should_store means it
// is plain and still needs sealing, and neither means it is empty or looks sealed but no key
// opened it.
DecryptResult SecretStore::decrypt_str_or_original(std::string_view text) const {
  if (text.empty()) return {"", false, false};
  if (auto decoded = decode_after_prefix(text, "00")) {
    if (auto plain = symmetric_crypt(*decoded, false)) {
      DecryptResult result{lossy_utf8(*plain), true, false};
      // Only this buffer is wiped; the copy in the result lives on with the caller.
      sodium_memzero(plain->data(), plain->size());
      return result;
    }
  }
  return {std::string(text), false, !looks_encrypted(text)};
}

// Returns the stored form untouched when it already holds the same secret, since sealing again
// would change the text on each save.
std::string SecretStore::encrypt_or_keep(std::string_view plain, std::string_view stored) const {
  DecryptResult current = decrypt_str_or_original(stored);
  if (current.decrypted && current.text == plain) return std::string(stored);
  return encrypt_str_or_original(plain, kMaxSecretChars);
}

std::pair<std::string, bool> SecretStore::decrypt_current_storage(std::string_view text) const {
  if (text.size() >= 3) {
    if (auto decoded = decode_after_prefix(text, "01")) {
      if (auto plain = symmetric_crypt(*decoded, false)) {
        std::pair<std::string, bool> result{lossy_utf8(*plain), true};
        sodium_memzero(plain->data(), plain->size());
        return result;
      }
    }
  }
  return {std::string(text), false};
}

namespace {

// "00" + base64 of exactly 32 bytes.
std::optional<std::array<std::uint8_t, 32>> hash_of_opened(std::string_view opened) {
  if (opened.size() <= 1 || !opened.starts_with("00")) return std::nullopt;
  auto decoded = base64_decode(opened.substr(2));
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> hash{};
  std::copy(decoded->begin(), decoded->end(), hash.begin());
  return hash;
}

}  // namespace

// Undoes both layers: the "01" sealing first, then the "00" base64 inside it, which must hold a
// full hash.
std::optional<std::array<std::uint8_t, 32>> SecretStore::decode_permanent_password_storage(
    std::string_view text) const {
  auto [opened, ok] = decrypt_current_storage(text);
  if (!ok) return std::nullopt;
  return hash_of_opened(opened);
}

sys::Result<void> SecretStore::validate_permanent_password_storage(std::string& password, std::string_view salt) const {
  static constexpr std::string_view kInvalid = "Invalid permanent password encrypted hash storage";
  if (password.empty()) return {};
  if (password.starts_with("00")) {
    DecryptResult r = decrypt_str_or_original(password);
    if (r.decrypted) {
      password = std::move(r.text);
      return {};
    }
    // Neither decrypted nor should_store: the text has the sealed shape but no key opened it.
    // Other text that merely begins with "00" passes as a plain password.
    if (!r.should_store) return sys::fail(std::string(kInvalid));
    return {};
  }
  auto [opened, ok] = decrypt_current_storage(password);
  if (!ok) {
    // A sealed "01" form that does not open must never count as a plain
    // password: its storage text would otherwise become the password.
    if (looks_sealed_current_storage(password)) {
      return sys::fail(std::string(kInvalid));
    }
    return {};
  }
  // A hash cannot be checked against a typed password without its salt. This error takes
  // precedence over a malformed hash.
  if (salt.empty()) {
    return sys::fail("Permanent password hash storage requires a non-empty salt");
  }
  if (hash_of_opened(opened)) return {};
  return sys::fail(std::string(kInvalid));
}

// Tells whether the storage is in a usable form; no password is compared. A hash form also needs
// the salt, and plain text counts as usable.
bool SecretStore::permanent_password_storage_matches(std::string_view storage, bool salt_present) const {
  if (storage.empty()) return false;
  if (decode_permanent_password_storage(storage)) return salt_present;
  if (storage.starts_with("01")) {
    if (decrypt_current_storage(storage).second) {
      log::error(kPasswordTarget, "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
    if (looks_sealed_current_storage(storage)) {
      log::error(kPasswordTarget, "Permanent password storage looks encrypted but cannot be decrypted");
      return false;
    }
  }
  // A text that starts with "01" but is too short or not base64 also arrives here and counts as
  // plain.
  DecryptResult r = decrypt_str_or_original(storage);
  if (storage.size() == 1 || r.decrypted || r.should_store || !storage.starts_with("00")) {
    return true;
  }
  log::error(kPasswordTarget, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

// With 32 bytes of hash the inner text has 46 characters, sealing makes 87 bytes, and the result
// is 2 + 116 = 118 characters.
std::string SecretStore::encode_permanent_password_storage(std::span<const std::uint8_t, 32> hash) const {
  std::string inner = "00" + base64_encode(hash);
  auto sealed = symmetric_crypt(bytes_of(inner), true);
  // Wiped before the result is tested, so the failure path leaves no hash text behind either.
  sodium_memzero(inner.data(), inner.size());
  if (!sealed) return "";
  return "01" + base64_encode(*sealed);
}

}  // namespace zeb_common::password_security
