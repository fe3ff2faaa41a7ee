/*
 * Converts between the bytes that sealing works on and the text that settings hold, using
 * libsodium for base64.
 */
#include "libs/zeb_common/src/password_security/text_codec.hpp"

#include <sodium.h>

#include "libs/platform/utf8.hpp"

namespace zeb_common::password_security {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The length counts the terminating NUL, so it is at least 1 even for empty input and size - 1
  // below cannot wrap.
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // An upper bound, trimmed later: 44 characters reserve 36 bytes and may decode to 32.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, libsodium stops at a foreign character and still reports success, so
  // leftover text must be refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  return ::sys::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts once.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace zeb_common::password_security
