#pragma once
// UTF-8 checks and lossy decoding, one implementation for every place where
// outside bytes become text. Validity is strict (no overlong forms, no
// surrogates, nothing above U+10FFFF); lossy decoding puts one U+FFFD for each
// maximal prefix of a sequence that cannot be completed, or for a byte that
// starts none.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";

struct Utf8Step {
  std::size_t length = 1;  // of the valid sequence, or of the maximal invalid prefix (>= 1)
  bool valid = true;
  bool incomplete = false;  // invalid because the input ended inside the sequence
};

// The sequence starting at bytes[i] (i < bytes.size()).
inline Utf8Step utf8_step(std::string_view bytes, std::size_t i) noexcept {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return {1, true, false};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) return {k, false, true};
    const unsigned char x = at(i + k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return {k, false, false};
  }
  return {len, true, false};
}

bool is_valid_utf8(std::string_view bytes) noexcept;
// The bytes with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Why the bytes are not valid UTF-8 ("invalid utf-8 sequence of N bytes from
// index I", "incomplete utf-8 byte sequence from index I"); nullopt when valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// The text in double quotes as error and log texts show it: '"' and the
// backslash escaped, \n \r \t named, other control characters as \u{hex}.
std::string quoted_for_display(std::string_view text);

}  // namespace sys
