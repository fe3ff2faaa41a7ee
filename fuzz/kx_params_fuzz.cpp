// The signed key-exchange parameter reader on server bytes: never crashes,
// and what it reads comes back the same from the canonical encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/common/key_exchange_params.hpp"

namespace {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using libquillmar::common::KEY_EXCHANGE_PARAMS_MAGIC;
  using libquillmar::common::parse_signed_key_exchange_params;
  auto got = parse_signed_key_exchange_params(std::span<const std::uint8_t>(data, size));
  if (!got) return 0;
  std::vector<std::uint8_t> canonical(KEY_EXCHANGE_PARAMS_MAGIC.begin(), KEY_EXCHANGE_PARAMS_MAGIC.end());
  canonical.push_back(0x0a);
  put_varint(canonical, got->first.size());
  canonical.insert(canonical.end(), got->first.begin(), got->first.end());
  canonical.push_back(0x10);
  put_varint(canonical, got->second);
  auto again = parse_signed_key_exchange_params(std::span<const std::uint8_t>(canonical));
  if (!again || *again != *got) std::abort();
  return 0;
}
