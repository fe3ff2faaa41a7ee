/*
 * Reads the key-exchange parameters from their opened bytes: a fixed prefix, then fields in
 * Protocol Buffers wire format. The parser walks one pointer to the end, keeps the key and the
 * version and lets skip_field step over the rest. Malformed input at any point gives no result at
 * all.
 */
#include "src/common/key_exchange_params.hpp"

#include <cstring>

#include "libs/zeb_common/src/protos/varint.hpp"

namespace libquillmar::common {

namespace {

// Skips one field's value of wire type `wire`; false when it runs past the end.
bool skip_field(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t wire) {
  namespace w = zeb_common::protos::wire;
  std::uint64_t value = 0;
  switch (wire) {
    case 0: return w::get_varint(p, end, value) == w::VarintStatus::Ok;
    case 1:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case 2:
      // The length is compared with the bytes left instead of being added to p first, so a huge
      // length cannot carry the pointer past the end.
      if (w::get_varint(p, end, value) != w::VarintStatus::Ok || value > static_cast<std::uint64_t>(end - p))
        return false;
      p += value;
      return true;
    case 3:
    case 4:  // group markers carry nothing after the tag
      return true;
    case 5:
      if (end - p < 4) return false;
      p += 4;
      return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> parse_signed_key_exchange_params(
    std::optional<std::span<const std::uint8_t>> content) {
  namespace w = zeb_common::protos::wire;
  if (!content) return std::nullopt;
  const std::size_t magic = KEY_EXCHANGE_PARAMS_MAGIC.size();
  // The size test must come first, as memcmp reads all 11 prefix bytes. The prefix alone is
  // accepted and gives an empty key and version 0.
  if (content->size() <= magic - 1 || std::memcmp(content->data(), KEY_EXCHANGE_PARAMS_MAGIC.data(), magic) != 0)
    return std::nullopt;
  const std::uint8_t* p = content->data() + magic;
  const std::uint8_t* end = content->data() + content->size();
  std::vector<std::uint8_t> public_key;
  std::uint32_t version = 0;
  while (p != end) {
    std::uint64_t tag = 0;
    if (w::get_varint(p, end, tag) != w::VarintStatus::Ok) return std::nullopt;
    // Tag 0x0A splits into field 1 with wire type 2, and 0x10 into field 2 with wire type 0.
    const std::uint64_t field = tag >> 3;
    const std::uint64_t wire = tag & 7;
    if (field == 0 || wire > 5) return std::nullopt;
    if (field == 1 && wire == 2) {
      std::uint64_t length = 0;
      if (w::get_varint(p, end, length) != w::VarintStatus::Ok || length > static_cast<std::uint64_t>(end - p))
        return std::nullopt;
      // A repeated field replaces the earlier value, so the last key counts.
      public_key.assign(p, p + length);
      p += length;
    } else if (field == 2 && wire == 0) {
      std::uint64_t value = 0;
      if (w::get_varint(p, end, value) != w::VarintStatus::Ok) return std::nullopt;
      // Keeps the low 32 bits of a larger value.
      version = static_cast<std::uint32_t>(value);
    } else if (!skip_field(p, end, wire)) {
      return std::nullopt;
    }
  }
  return std::make_pair(std::move(public_key), version);
}

}  // namespace libquillmar::common
