/*
 * Creates, prints and reads 16-byte UUIDs. Reading goes by length: parse_uuid strips braces or a
 * URN prefix, parse_hyphenated checks and removes the hyphens, and parse_simple turns the
 * remaining 32 digits into bytes. uuid_text writes a form that parse_uuid reads back to the same
 * bytes.
 */
#include "src/server/uuid.hpp"

#include <sodium.h>

#include <mutex>

namespace libquillmar::server {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, nothing else.
std::optional<Uuid> parse_simple(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  Uuid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 0x4f.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// 8-4-4-4-12 digits separated by single hyphens.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a hyphen missing at one of the four places, or one found anywhere else.
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits.push_back(text[i]);
  }
  return parse_simple(digits);
}

}  // namespace

Uuid new_v4_uuid() {
  static std::once_flag sodium_once;
  std::call_once(sodium_once, [] { [[maybe_unused]] int rc = sodium_init(); });
  Uuid uuid{};
  randombytes_buf(uuid.data(), uuid.size());
  // The high half of byte 6 holds the version, so 0xa7 becomes 0x47.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant: 0xff turns into 0xbf.
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens go in before these bytes, after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[uuid[i] >> 4]);
    out.push_back(kDigits[uuid[i] & 0x0f]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_simple(text);
  if (text.size() == 36) return parse_hyphenated(text);
  // 38 is the 36 characters of the hyphenated form plus two braces.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36));
  }
  // The prefix has 9 characters, so this form is 45 long. The prefix itself is matched in lower
  // case only.
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) {
    return parse_hyphenated(text.substr(kUrn.size()));
  }
  return std::nullopt;
}

}  // namespace libquillmar::server
