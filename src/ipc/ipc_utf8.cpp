#include "src/ipc/ipc_utf8.hpp"

#include <cstdint>

#include "libs/zeb_common/src/config/utf8.hpp"

namespace libquillmar::ipc {

namespace {

// One step of decoding at bytes[i]: the length of the valid sequence there
// (ok), or of its longest valid-looking prefix, at least 1 byte (not ok), which
// is what one replacement character stands for.
std::size_t decode_step(std::string_view bytes, std::size_t i, bool& ok) noexcept {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  ok = false;
  std::uint8_t b0 = at(i);
  if (b0 < 0x80) {
    ok = true;
    return 1;
  }
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + 1 >= bytes.size() || at(i + 1) < lo || at(i + 1) > hi) return 1;
  std::size_t k = 2;
  while (k < len) {
    if (i + k >= bytes.size() || (at(i + k) & 0xC0) != 0x80) return k;
    ++k;
  }
  ok = true;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept { return zeb_common::config::is_valid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool ok;
    std::size_t n = decode_step(bytes, i, ok);
    if (ok)
      out.append(bytes.substr(i, n));
    else
      out.append("\xEF\xBF\xBD");
    i += n;
  }
  return out;
}

}  // namespace libquillmar::ipc
