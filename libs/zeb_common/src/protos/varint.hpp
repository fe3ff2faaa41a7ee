#pragma once
// Base-128 varints as the wire format writes them (shortest form) and reads
// them (at most 10 bytes, the tenth no greater than 1).
#include <cstddef>
#include <cstdint>

namespace zeb_common::protos::wire {

constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes `v` at `p` and returns the position after it.
inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) noexcept {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

enum class VarintStatus : std::uint8_t { Ok, Truncated, TooLong };

// Reads one varint from [p, end); advances p past it on success.
inline VarintStatus get_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) noexcept {
  if (p != end && *p < 0x80) {
    out = *p++;
    return VarintStatus::Ok;
  }
  std::uint64_t v = 0;
  const std::uint8_t* q = p;
  for (unsigned i = 0; i < 10; ++i) {
    if (q == end) return VarintStatus::Truncated;
    const std::uint8_t b = *q++;
    if (i == 9 && b > 1) return VarintStatus::TooLong;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      p = q;
      out = v;
      return VarintStatus::Ok;
    }
  }
  return VarintStatus::TooLong;  // not reached: the tenth byte ends the varint or fails above
}

}  // namespace zeb_common::protos::wire
