#pragma once
// Frames of TCP streams and of the local IPC socket: a 1- to 4-byte
// little-endian header (low 2 bits: header length - 1, the rest: payload
// length) followed by the payload.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"

namespace zeb_common::bytes_codec {

// Largest payload a header can announce.
inline constexpr std::size_t MAX_FRAME_PAYLOAD = (std::size_t{1} << 30) - 1;
// How far one header may make the receive buffer grow before data arrives.
inline constexpr std::size_t MAX_RESERVE_AHEAD = 0x40000;

struct LengthPrefixCodec {
  enum class State : std::uint8_t { Header, Payload };
  State state = State::Header;
  std::size_t payload_length = 0;  // the announced length while in State::Payload
  std::size_t max_packet_length = std::numeric_limits<std::size_t>::max();
  bool raw = false;
};

// Appends one frame (header and payload; the payload alone in raw mode).
// InvalidInput "Overflow" for a payload of 2^30 bytes or more; nothing is
// appended then.
IoResult<void> length_prefix_encode(bool raw, std::span<const std::uint8_t> payload, BytesMut& out);

// Takes at most one frame off the front of `in`: the frame, std::nullopt when
// more bytes are needed, or InvalidData "Too big packet".
IoResult<std::optional<BytesMut>> length_prefix_decode(LengthPrefixCodec& codec, BytesMut& in);

}  // namespace zeb_common::bytes_codec
