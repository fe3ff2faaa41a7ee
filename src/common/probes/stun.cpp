/*
 * Builds STUN Binding requests and reads the mapped address out of the answers, working on byte
 * buffers alone. read_binding_response separates datagrams that are not ours, which the caller
 * should skip, from answers that are ours but malformed, which are errors. Numbers are in network
 * byte order, high byte first.
 */
#include "src/common/probes/stun.hpp"

#include <cstring>
#include <optional>

namespace libquillmar::common::stun {
namespace {

constexpr std::size_t HEADER = 20;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// No bounds check: the caller must have made sure that at + 1 lies inside `b`.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

sys::Result<Endpoint> bad(std::string what) {
  return sys::fail(sys::ErrorKind::InvalidData, "invalid STUN response: " + std::move(what));
}

// The value of an address attribute; `mask` (cookie, then transaction id) for
// the XOR form, none for the plain one.
sys::Result<Endpoint> read_address(std::span<const std::uint8_t> value, const std::uint8_t* mask) {
  if (value.size() < 4) return bad("address attribute too short");
  const std::uint8_t family = value[1];
  std::uint16_t port = get16(value, 2);
  // The port is masked with the first two mask bytes. If those were 0x12 and 0x34, a field of
  // 0x0DA4 would give 0x1F90, port 8080.
  if (mask) port ^= static_cast<std::uint16_t>((mask[0] << 8) | mask[1]);
  if (family == 0x01) {
    // Four bytes of family and port plus the address, so exactly 8 here and 20 for IPv6; this
    // keeps the loops inside `value`.
    if (value.size() != 8) return bad("IPv4 address attribute of the wrong length");
    boost::asio::ip::address_v4::bytes_type bytes;
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = value[4 + i] ^ (mask ? mask[i] : 0);
    return Endpoint(boost::asio::ip::address_v4(bytes), port);
  }
  if (family == 0x02) {
    if (value.size() != 20) return bad("IPv6 address attribute of the wrong length");
    boost::asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = value[4 + i] ^ (mask ? mask[i] : 0);
    return Endpoint(boost::asio::ip::address_v6(bytes), port);
  }
  return bad("unknown address family " + std::to_string(family));
}

}  // namespace

std::vector<std::uint8_t> binding_request(const TransactionId& id) {
  std::vector<std::uint8_t> out;
  // Attributes fill whole 4-byte words: a text of 10 bytes takes 12, one of 12 stays 12.
  const std::size_t padded = (SOFTWARE.size() + 3) / 4 * 4;
  put16(out, BINDING_REQUEST);
  // Counts the attribute header and padded text but not the 20-byte message header. The
  // attribute's own length below is the unpadded one.
  put16(out, static_cast<std::uint16_t>(4 + padded));
  put16(out, static_cast<std::uint16_t>(MAGIC_COOKIE >> 16));
  put16(out, static_cast<std::uint16_t>(MAGIC_COOKIE));
  out.insert(out.end(), id.begin(), id.end());
  put16(out, ATTR_SOFTWARE);
  put16(out, static_cast<std::uint16_t>(SOFTWARE.size()));
  out.insert(out.end(), SOFTWARE.begin(), SOFTWARE.end());
  out.resize(out.size() + padded - SOFTWARE.size(), 0);
  return out;
}

Reading read_binding_response(std::span<const std::uint8_t> datagram, const TransactionId& id) {
  // Must come first, since the header reads below rely on 20 bytes being there.
  if (datagram.size() < HEADER) return NotOurAnswer{};
  if (get16(datagram, 0) != BINDING_SUCCESS || get32(datagram, 4) != MAGIC_COOKIE ||
      std::memcmp(datagram.data() + 8, id.data(), id.size()) != 0) {
    return NotOurAnswer{};
  }
  const std::size_t length = get16(datagram, 2);
  if (length % 4 != 0 || HEADER + length != datagram.size()) {
    return bad("message length " + std::to_string(length) + " does not fit the datagram");
  }
  // The cookie's 4 bytes and the 12 of the transaction id fill the mask exactly.
  std::uint8_t mask[16];
  std::memcpy(mask, datagram.data() + 4, 4);
  std::memcpy(mask + 4, id.data(), id.size());
  // The optional tells whether the attribute was seen, the Result whether it could be read, so a
  // malformed first one still counts as the first.
  std::optional<sys::Result<Endpoint>> mapped, xor_mapped;
  for (std::size_t at = HEADER; at < datagram.size();) {
    if (datagram.size() - at < 4) return bad("truncated attribute header");
    const std::uint16_t type = get16(datagram, at);
    const std::size_t size = get16(datagram, at + 2);
    const std::size_t padded = (size + 3) / 4 * 4;
    // Checked with the padding included, so `at` cannot pass the end; it grows by at least 4 each
    // round, even for an empty attribute.
    if (datagram.size() - at - 4 < padded) return bad("attribute longer than the message");
    const auto value = datagram.subspan(at + 4, size);
    // The first of each kind counts, as the standard asks of repeated attributes.
    if (type == ATTR_XOR_MAPPED_ADDRESS && !xor_mapped) xor_mapped = read_address(value, mask);
    if (type == ATTR_MAPPED_ADDRESS && !mapped) mapped = read_address(value, nullptr);
    at += 4 + padded;
  }
  // The XOR form wins wherever it stood in the message, even when reading it gave an error.
  if (xor_mapped) return *xor_mapped;
  if (mapped) return *mapped;
  return bad("no mapped address");
}

}  // namespace libquillmar::common::stun
