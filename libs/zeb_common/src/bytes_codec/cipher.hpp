#pragma once
// Per-connection sealing of whole frame payloads (secretbox under 64-bit
// sequence-number nonces, one counter per direction) and the split of a
// key-exchange secret into two direction keys.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/lib/secret_bytes.hpp"

namespace zeb_common::bytes_codec {

inline constexpr std::size_t FRAME_KEY_BYTES = 32;
inline constexpr std::size_t FRAME_MAC_BYTES = 16;

// Keys are SecretBytes, so a cipher that is replaced or dropped wipes them.
struct FrameCipher {
  SecretBytes send_key;                 // 32 bytes
  std::uint64_t send_seq = 0;           // frames sealed so far
  std::uint64_t recv_seq = 0;           // frames of 2+ bytes taken for opening so far
  std::optional<SecretBytes> recv_key;  // absent: send_key serves both ways

  // One key for both directions, both counters at 0.
  static FrameCipher from_key(SecretBytes key) {
    FrameCipher c;
    c.send_key = std::move(key);
    return c;
  }
};

struct KeyExchangeTranscript {
  std::vector<std::uint8_t> public_key_a;  // the client's, must be 32 bytes
  std::vector<std::uint8_t> public_key_b;  // the server's, must be 32 bytes
  std::uint32_t announced_version = 0;
  std::uint32_t version = 0;  // 1 when announced_version != 0: split keys

  static std::uint32_t keying_mode(std::uint32_t announced) { return announced != 0 ? 1 : 0; }
};

// The 24-byte nonce of sequence number `seq`: seq little-endian, then zeros.
std::array<std::uint8_t, 24> frame_nonce(std::uint64_t seq) noexcept;

// Seals one frame (advancing send_seq); the result is frame length + 16 bytes.
// A cipher whose send key is not 32 bytes fails with InvalidInput and seals
// nothing (the counter stays).
IoResult<BytesMut> frame_cipher_seal(FrameCipher& cipher, std::span<const std::uint8_t> frame);

// Opens one received frame in place. Frames of 0 or 1 byte pass unchanged
// without moving the counter; any other frame advances recv_seq, also when it
// fails with Other "decryption error".
IoResult<void> frame_cipher_open(FrameCipher& cipher, BytesMut& frame);

// 32-byte sub-key `index` of `secret` (keyed BLAKE2b over the transcript).
sys::Result<SecretBytes> derive_split_subkey(std::span<const std::uint8_t> secret, std::uint8_t index,
                                             const KeyExchangeTranscript& transcript);

// Role true (the client) seals with sub-key 1 and opens with sub-key 2; the
// peer uses role false. The secret is wiped on every path.
sys::Result<FrameCipher> derive_split_keys(SecretBytes secret, bool role, const KeyExchangeTranscript& transcript);

}  // namespace zeb_common::bytes_codec
