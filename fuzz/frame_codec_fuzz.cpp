// Feeds a byte stream to the frame decoder in pieces of arbitrary sizes, the
// way a receive loop reads into the buffer's spare room. Whatever the pieces,
// the frames, the point of a "Too big packet" error and the state left at the
// end must equal a plain reading of the whole stream; frames handed out stay
// intact while the buffer grows on; every frame encodes and decodes back.
//
// Input: byte 0 picks the mode (bit 7: raw; bits 0-1: the largest payload
// accepted), byte 1 the number n (0-15) of piece sizes that follow, then n
// sizes (used in turn; 0 stands for 1), then the stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/report.hpp"
#include "libs/zeb_common/src/bytes_codec/codec.hpp"

using zeb_common::bytes_codec::BytesMut;
using zeb_common::bytes_codec::length_prefix_decode;
using zeb_common::bytes_codec::length_prefix_encode;
using zeb_common::bytes_codec::LengthPrefixCodec;

namespace {

using fuzz_report::die;

struct Reading {
  std::vector<std::string> frames;
  bool too_big = false;
  LengthPrefixCodec::State state = LengthPrefixCodec::State::Header;
  std::size_t payload_length = 0;
  std::size_t buffered = 0;  // bytes left in the buffer at the end
};

// The whole stream at once, straight from the frame format.
Reading reference(std::string_view s, std::size_t max, bool raw) {
  Reading r;
  if (raw) {
    if (!s.empty()) r.frames.emplace_back(s);
    return r;
  }
  std::size_t pos = 0;
  for (;;) {
    if (pos == s.size()) return r;
    const std::size_t header = (static_cast<unsigned char>(s[pos]) & 3u) + 1;
    if (s.size() - pos < header) {
      r.buffered = s.size() - pos;
      return r;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header; ++i) value |= std::uint32_t{static_cast<unsigned char>(s[pos + i])} << (8 * i);
    const std::size_t n = value >> 2;
    if (n > max) {
      r.too_big = true;
      return r;
    }
    pos += header;
    if (s.size() - pos < n) {
      r.state = LengthPrefixCodec::State::Payload;
      r.payload_length = n;
      r.buffered = s.size() - pos;
      return r;
    }
    r.frames.emplace_back(s.substr(pos, n));
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  const bool raw = (data[0] & 0x80) != 0;
  static constexpr std::size_t kLimits[] = {std::numeric_limits<std::size_t>::max(), 0, 63, 300};
  const std::size_t max = kLimits[data[0] & 3];
  const std::size_t n_sizes = data[1] % 16;
  if (size < 2 + n_sizes) return 0;
  const unsigned char* sizes = data + 2;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2 + n_sizes), size - 2 - n_sizes);
  const Reading expected = reference(stream, max, raw);

  LengthPrefixCodec codec;
  codec.raw = raw;
  codec.max_packet_length = max;
  BytesMut in;
  std::vector<BytesMut> frames;  // kept as handed out, sharing the buffer
  std::string raw_bytes;
  bool too_big = false;
  std::size_t offset = 0, piece = 0;
  while (offset < stream.size() && !too_big) {
    std::size_t n = n_sizes == 0 ? stream.size() : std::max<std::size_t>(1, sizes[piece++ % n_sizes]);
    n = std::min(n, stream.size() - offset);
    in.reserve(n);
    std::memcpy(in.spare().data(), stream.data() + offset, n);
    in.commit(n);
    offset += n;
    for (;;) {
      auto frame = length_prefix_decode(codec, in);
      if (!frame) {
        if (frame.error().kind != zeb_common::IoErrorKind::InvalidData || frame.error().message != "Too big packet")
          die("unexpected decoder error");
        too_big = true;
        break;
      }
      if (!*frame) break;
      if (raw) {
        raw_bytes += (*frame)->view();
      } else {
        frames.push_back(std::move(**frame));
      }
    }
  }

  if (too_big != expected.too_big) die("the error came in another place");
  if (raw) {
    if (raw_bytes != stream) die("raw mode changed the bytes");
    if (!in.empty()) die("raw mode kept bytes back");
    return 0;
  }
  if (frames.size() != expected.frames.size()) die("another number of frames");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].view() != expected.frames[i]) die("a frame changed");
  }
  if (!too_big) {
    if (codec.state != expected.state || in.size() != expected.buffered ||
        (codec.state == LengthPrefixCodec::State::Payload && codec.payload_length != expected.payload_length))
      die("another state at the end");
  }

  // Every frame written again with the shortest header reads back the same.
  BytesMut wire;
  for (const auto& f : frames) {
    if (!length_prefix_encode(false, f.span(), wire)) die("a decoded frame does not encode");
  }
  LengthPrefixCodec again;
  for (const auto& f : frames) {
    auto back = length_prefix_decode(again, wire);
    if (!back || !*back || (*back)->view() != f.view()) die("an encoded frame does not decode back");
  }
  if (!wire.empty()) die("bytes left after the re-encoded frames");
  return 0;
}
