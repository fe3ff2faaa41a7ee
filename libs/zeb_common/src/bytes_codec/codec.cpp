#include "libs/zeb_common/src/bytes_codec/codec.hpp"

#include <algorithm>

namespace zeb_common::bytes_codec {

IoResult<void> length_prefix_encode(bool raw, std::span<const std::uint8_t> payload, BytesMut& out) {
  const std::size_t n = payload.size();
  if (raw) {
    out.extend(payload);
    return {};
  }
  if (n > MAX_FRAME_PAYLOAD) return io_error(IoErrorKind::InvalidInput, "Overflow");
  std::size_t header_len = n <= 0x3f ? 1 : n <= 0x3fff ? 2 : n <= 0x3fffff ? 3 : 4;
  // For 100 bytes the header takes 2 bytes: 100 << 2 | 1 is 401, written as 0x91 0x01.
  const std::uint32_t value = (static_cast<std::uint32_t>(n) << 2) | static_cast<std::uint32_t>(header_len - 1);
  std::uint8_t header[4];
  for (std::size_t i = 0; i < header_len; ++i) header[i] = static_cast<std::uint8_t>(value >> (8 * i));
  out.reserve(header_len + n);
  out.extend(std::span<const std::uint8_t>(header, header_len));
  out.extend(payload);
  return {};
}

IoResult<std::optional<BytesMut>> length_prefix_decode(LengthPrefixCodec& codec, BytesMut& in) {
  if (codec.raw) {
    if (in.empty()) return std::nullopt;
    return std::optional<BytesMut>(in.split_to(in.size()));
  }
  if (codec.state == LengthPrefixCodec::State::Header) {
    if (in.empty()) return std::nullopt;
    const std::size_t header_len = (in[0] & 3u) + 1;
    if (in.size() < header_len) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header_len; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    const std::size_t n = value >> 2;
    if (n > codec.max_packet_length) return io_error(IoErrorKind::InvalidData, "Too big packet");
    in.advance(header_len);
    const std::size_t buffered = in.size();
    const std::size_t missing = buffered >= n ? 0 : n - buffered;
    in.reserve_exact(std::min(missing, MAX_RESERVE_AHEAD));
    codec.state = LengthPrefixCodec::State::Payload;
    codec.payload_length = n;
  }
  if (in.size() < codec.payload_length) return std::nullopt;
  codec.state = LengthPrefixCodec::State::Header;
  return std::optional<BytesMut>(in.split_to(codec.payload_length));
}

}  // namespace zeb_common::bytes_codec
