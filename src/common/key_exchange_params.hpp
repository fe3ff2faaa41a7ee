#pragma once
// The signed key-exchange parameters of the rendezvous server, once their
// signature is opened: "qmkx-params", then a Protocol Buffers message with
// the server's box public key (field 1) and the version (field 2).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace libquillmar::common {

inline constexpr std::string_view KEY_EXCHANGE_PARAMS_MAGIC = "qmkx-params";

// (public key, version); nothing when absent or invalid. Other fields are
// skipped by their wire type; missing fields read as empty and 0.
std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> parse_signed_key_exchange_params(
    std::optional<std::span<const std::uint8_t>> content);

}  // namespace libquillmar::common
