// Reads arbitrary bytes as a STUN answer, once with the transaction id the
// input carries (so the attribute reader is reached) and once with another.
// Nothing may crash or trip a sanitizer; an answer to another transaction is
// never read; an address read is IPv4 or IPv6.
#include <cstdlib>
#include <cstring>

#include "src/common/probes/stun.hpp"

namespace stun = libquillmar::common::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  stun::TransactionId carried{};
  if (size >= 20) std::memcpy(carried.data(), data + 8, carried.size());
  const auto reading = stun::read_binding_response(input, carried);
  if (const auto* result = std::get_if<sys::Result<stun::Endpoint>>(&reading); result && result->has_value()) {
    const auto address = (*result)->address();
    if (!address.is_v4() && !address.is_v6()) std::abort();
  }
  stun::TransactionId other = carried;
  other[0] ^= 0xff;
  if (!std::holds_alternative<stun::NotOurAnswer>(stun::read_binding_response(input, other))) std::abort();
  return 0;
}
