#pragma once
// The STUN Binding exchange of RFC 5389 as far as the public-address probe
// needs it: the request, and the reading of a Binding Success response's
// XOR-MAPPED-ADDRESS or MAPPED-ADDRESS.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "libs/platform/error.hpp"

namespace libquillmar::common::stun {

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::uint16_t BINDING_REQUEST = 0x0001;
inline constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
inline constexpr std::uint16_t ATTR_MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t ATTR_SOFTWARE = 0x8022;
// The identification text of our requests' SOFTWARE attribute (20 characters).
inline constexpr std::string_view SOFTWARE = "Quillmar service 1.0";

using TransactionId = std::array<std::uint8_t, 12>;
using Endpoint = boost::asio::ip::udp::endpoint;

// A Binding Request with `id` and the SOFTWARE attribute, nothing else.
std::vector<std::uint8_t> binding_request(const TransactionId& id);

// Not an answer to our request (another message type, another transaction,
// no magic cookie, not STUN at all): the caller keeps waiting.
struct NotOurAnswer {};

// Our answer's mapped address (XOR-MAPPED-ADDRESS over MAPPED-ADDRESS), or
// the error of an answer that does not decode or names no address.
using Reading = std::variant<NotOurAnswer, sys::Result<Endpoint>>;
Reading read_binding_response(std::span<const std::uint8_t> datagram, const TransactionId& id);

}  // namespace libquillmar::common::stun
