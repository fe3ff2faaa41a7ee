/*
 * Encrypts and decrypts a connection's frames with libsodium and derives the keys for it. The
 * sequence number behind each nonce is not sent with the frame, so both peers must handle the
 * frames of a direction in the same order with none missing. derive_split_keys builds a
 * FrameCipher from two derive_split_subkey results, which sealing and opening then use and
 * advance.
 */
#include "libs/zeb_common/src/bytes_codec/cipher.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace zeb_common::bytes_codec {
namespace {

constexpr char SPLIT_LABEL[] = "qmkx-spl";
// 8 label bytes, 1 index byte, two 4-byte versions and two 32-byte public keys: 8 + 1 + 8 + 64 =
// 81.
constexpr std::size_t SUBKEY_INPUT_BYTES = 81;

struct SodiumInit {
  // A failed start-up leaves the library unusable; calls then fail on their own.
  SodiumInit() { [[maybe_unused]] int rc = sodium_init(); }
};
// The function-local static runs sodium_init once, on first use, even when several threads arrive
// together.
void ensure_sodium() { static SodiumInit init; }

void put_u32_le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, 24> frame_nonce(std::uint64_t seq) noexcept {
  std::array<std::uint8_t, 24> nonce{};
  // Sequence number 258 gives the bytes 02 01, then 22 zeros.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

IoResult<BytesMut> frame_cipher_seal(FrameCipher& cipher, std::span<const std::uint8_t> frame) {
  if (cipher.send_key.size() != FRAME_KEY_BYTES) {
    return io_error(IoErrorKind::InvalidInput, "frame cipher has no send key of 32 bytes");
  }
  ensure_sodium();
  // Counted before use, so the first frame has number 1, as in frame_cipher_open; a number must
  // not repeat under the same key.
  cipher.send_seq += 1;
  const auto nonce = frame_nonce(cipher.send_seq);
  BytesMut sealed = BytesMut::with_capacity(frame.size() + FRAME_MAC_BYTES);
  crypto_secretbox_easy(sealed.spare().data(), frame.data(), frame.size(), nonce.data(), cipher.send_key.data());
  sealed.commit(frame.size() + FRAME_MAC_BYTES);
  return sealed;
}

IoResult<void> frame_cipher_open(FrameCipher& cipher, BytesMut& frame) {
  // Sealed frames have at least 16 bytes, so one this short took no number from the sender's
  // counter and must take none here.
  if (frame.size() <= 1) return {};
  ensure_sodium();
  cipher.recv_seq += 1;
  if (frame.size() < FRAME_MAC_BYTES) return io_error(IoErrorKind::Other, "decryption error");
  const auto nonce = frame_nonce(cipher.recv_seq);
  const SecretBytes& key = cipher.recv_key ? *cipher.recv_key : cipher.send_key;
  if (key.size() != FRAME_KEY_BYTES) return io_error(IoErrorKind::Other, "decryption error");
  // libsodium opens in place: the authenticator is checked before anything
  // is written, so a frame that fails keeps its bytes.
  if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(), key.data()) != 0) {
    return io_error(IoErrorKind::Other, "decryption error");
  }
  // The plaintext now starts at the front of the buffer, so the 16 surplus bytes are at the end: a
  // 40-byte frame leaves 24.
  frame.truncate(frame.size() - FRAME_MAC_BYTES);
  return {};
}

sys::Result<SecretBytes> derive_split_subkey(std::span<const std::uint8_t> secret, std::uint8_t index,
                                             const KeyExchangeTranscript& transcript) {
  if (transcript.public_key_a.size() != 32 || transcript.public_key_b.size() != 32) {
    return sys::fail(sys::ErrorKind::InvalidData, "key exchange transcript has a public key of the wrong length");
  }
  ensure_sodium();
  std::array<std::uint8_t, SUBKEY_INPUT_BYTES> input{};
  // Copies 8 bytes, leaving out the label's terminating zero. Both peers must build this layout
  // byte for byte, or their sub-keys differ.
  std::memcpy(input.data(), SPLIT_LABEL, 8);
  input[8] = index;
  put_u32_le(input.data() + 9, transcript.announced_version);
  put_u32_le(input.data() + 13, transcript.version);
  std::memcpy(input.data() + 17, transcript.public_key_a.data(), 32);
  std::memcpy(input.data() + 49, transcript.public_key_b.data(), 32);

  SecretBytes subkey(32);
  crypto_generichash_state state;
  // The secret serves as the BLAKE2b key, so its length must be in libsodium's range; the chain
  // stops at the first failing step.
  bool ok = secret.size() >= crypto_generichash_KEYBYTES_MIN && secret.size() <= crypto_generichash_KEYBYTES_MAX &&
            crypto_generichash_init(&state, secret.data(), secret.size(), subkey.size()) == 0 &&
            crypto_generichash_update(&state, input.data(), input.size()) == 0 &&
            crypto_generichash_final(&state, subkey.data(), subkey.size()) == 0;
  // The hash state holds key material.
  sodium_memzero(&state, sizeof state);
  if (!ok) {
    subkey.wipe();
    return sys::fail("key derivation failed");
  }
  return subkey;
}

sys::Result<FrameCipher> derive_split_keys(SecretBytes secret, bool role, const KeyExchangeTranscript& transcript) {
  if (secret.size() != FRAME_KEY_BYTES) {
    secret.wipe();
    return sys::fail("key derivation failed");
  }
  auto k1 = derive_split_subkey(secret.span(), 1, transcript);
  if (!k1) {
    secret.wipe();
    return sys::fail(std::move(k1).error());
  }
  auto k2 = derive_split_subkey(secret.span(), 2, transcript);
  if (!k2) {
    k1->wipe();
    secret.wipe();
    return sys::fail(std::move(k2).error());
  }
  FrameCipher cipher;
  // The roles mirror each other: sub-key 1 seals for role true and opens for role false, so each
  // send key matches the peer's receive key.
  if (role) {
    cipher.send_key = std::move(*k1);
    cipher.recv_key = std::move(*k2);
  } else {
    cipher.send_key = std::move(*k2);
    cipher.recv_key = std::move(*k1);
  }
  secret.wipe();
  return cipher;
}

}  // namespace zeb_common::bytes_codec
