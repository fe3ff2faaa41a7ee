/*
 * Seals and opens frames with a secretbox cipher, and derives a pair of directional keys from a
 * shared secret and a key exchange transcript. A cipher keeps separate send and receive counters;
 * the counter is raised first and then becomes the nonce, so the receiver has to open frames in
 * the order they were sealed. Opening works in place: on success the sealed buffer holds the plain
 * text. The last test exchanges frames with a Python peer through JSON files, which ties the
 * cipher, the key derivation and the length framing together.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/zeb_common/src/bytes_codec/cipher.hpp"
#include "libs/zeb_common/src/bytes_codec/codec.hpp"
#include "tests/support/temp_dir.hpp"

using zeb_common::IoErrorKind;
using zeb_common::SecretBytes;
using namespace zeb_common::bytes_codec;

namespace {

// The bytes count up from fill, so key_of(1) holds 1 to 32. Calling it twice with one fill gives
// two ciphers the same key without sharing state.
SecretBytes key_of(std::uint8_t fill) {
  SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

KeyExchangeTranscript transcript(std::uint32_t announced = 3) {
  KeyExchangeTranscript t;
  t.public_key_a.assign(32, 0xa1);
  t.public_key_b.assign(32, 0xb2);
  // Replaces the uniform fill with 0, 7, 14 and so on up to 217, so no two positions hold the same
  // byte.
  for (std::size_t i = 0; i < 32; ++i) t.public_key_b[i] = static_cast<std::uint8_t>(i * 7);
  t.announced_version = announced;
  // The version follows from the announced one here; tests that need the two out of step overwrite
  // a field afterwards.
  t.version = KeyExchangeTranscript::keying_mode(announced);
  return t;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  // sodium_bin2hex also writes a terminating NUL, hence one extra character that is dropped again
  // below.
  std::string s(b.size() * 2 + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), b.data(), b.size());
  s.pop_back();
  return s;
}

std::vector<std::uint8_t> from_hex(const std::string& h) {
  std::vector<std::uint8_t> out(h.size() / 2);
  size_t len = 0;
  // Returns 0 on success and stores the number of decoded bytes in len, which then sets the final
  // size.
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &len, nullptr), 0);
  out.resize(len);
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(FrameCipher, FirstFrameUsesNonceOneAndEmptyFramesAreSealed) {
  FrameCipher c = FrameCipher::from_key(key_of(1));
  BytesMut sealed = frame_cipher_seal(c, {}).value();
  // A secretbox adds a 16-byte tag, so even an empty payload gives 16 bytes on the wire.
  EXPECT_EQ(sealed.size(), 16u);
  EXPECT_EQ(c.send_seq, 1u);
  // The nonce is 24 bytes: the sequence number as 8 little-endian bytes, then 16 zero bytes.
  EXPECT_EQ(to_hex(frame_nonce(1)), "0100000000000000" + std::string(32, '0'));

  // The raw secretbox under nonce 1 gives the same bytes.
  std::uint8_t expect[16];
  auto nonce = frame_nonce(1);
  crypto_secretbox_easy(expect, nullptr, 0, nonce.data(), key_of(1).data());
  EXPECT_EQ(to_hex(sealed.span()), to_hex(expect));
}

TEST(FrameCipher, OneKeyCipherOpensWhatItSealed) {
  // from_key serves both directions with one key. The two counters move separately, so the cipher
  // can open its own frames as long as it does so in order.
  FrameCipher c = FrameCipher::from_key(key_of(9));
  const std::string long_text(9000, 'q');
  for (std::string_view text :
       {std::string_view(""), std::string_view("x"), std::string_view("hello frame"), std::string_view(long_text)}) {
    BytesMut sealed = frame_cipher_seal(c, as_bytes(text)).value();
    ASSERT_TRUE(frame_cipher_open(c, sealed).has_value());
    EXPECT_EQ(sealed.view(), text);
  }
  // Four texts, four steps: the empty text counts too, because its sealed form is a 16-byte frame.
  EXPECT_EQ(c.send_seq, 4u);
  EXPECT_EQ(c.recv_seq, 4u);
}

TEST(FrameCipher, SealingWithoutAWholeKeyFails) {
  // Covers no key, a half key, and one byte either side of the required 32.
  for (std::size_t key_len : {0, 16, 31, 33}) {
    SCOPED_TRACE(key_len);
    FrameCipher c = FrameCipher::from_key(SecretBytes(key_len));
    auto sealed = frame_cipher_seal(c, as_bytes("payload"));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(sealed.error().message, "frame cipher has no send key of 32 bytes");
    // A refused seal must not use up a sequence number, or the next good frame would be out of
    // step with the peer.
    EXPECT_EQ(c.send_seq, 0u);
  }
  // A default cipher has no key at all.
  FrameCipher none;
  EXPECT_FALSE(frame_cipher_seal(none, {}).has_value());
}

TEST(FrameCipher, ShortAndBadFrames) {
  struct Row {
    const char* name;
    std::string frame;
    bool ok;
    std::uint64_t recv_seq_after;
  };
  // Frames of zero or one byte pass through undecrypted and leave the counter alone. From two
  // bytes on, a failed open still costs a sequence number. Sixteen bytes are long enough for a
  // tag, so that row fails on authentication, not on length.
  const Row rows[] = {
      {"empty passes", "", true, 0},
      {"one byte passes", "z", true, 0},
      {"two bytes cannot hold a tag", "zz", false, 1},
      {"fifteen bytes", std::string(15, 'a'), false, 1},
      {"sixteen garbage bytes", std::string(16, 'a'), false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FrameCipher c = FrameCipher::from_key(key_of(2));
    BytesMut frame(row.frame);
    auto r = frame_cipher_open(c, frame);
    EXPECT_EQ(r.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(r.error().kind, IoErrorKind::Other);
      EXPECT_EQ(r.error().message, "decryption error");
    }
    EXPECT_EQ(c.recv_seq, row.recv_seq_after);
    EXPECT_EQ(frame.view(), row.frame);  // failures keep the bytes as they came
  }
}

TEST(FrameCipher, WrongSequenceOrTamperingFailsAndCounterStaysAdvanced) {
  FrameCipher sender = FrameCipher::from_key(key_of(3));
  // f1 is sealed under sequence 1 and f2 under sequence 2.
  BytesMut f1 = frame_cipher_seal(sender, as_bytes("one")).value();
  BytesMut f2 = frame_cipher_seal(sender, as_bytes("two")).value();

  FrameCipher receiver = FrameCipher::from_key(key_of(3));
  BytesMut out_of_order = f2;
  EXPECT_FALSE(frame_cipher_open(receiver, out_of_order).has_value());  // seq 1 vs frame 2
  // The counter moves although opening failed, so a receiver cannot retry a frame at the same
  // sequence.
  EXPECT_EQ(receiver.recv_seq, 1u);
  // The failed frame used sequence 1: frame 1 no longer opens, frame 2 does.
  BytesMut again = f1;
  EXPECT_FALSE(frame_cipher_open(receiver, again).has_value());
  BytesMut third = f2;
  EXPECT_FALSE(frame_cipher_open(receiver, third).has_value());  // seq 3 now

  // A new receiver expects sequence 1, which matches f1, so the flipped bit alone makes the open
  // fail.
  FrameCipher fresh = FrameCipher::from_key(key_of(3));
  BytesMut tampered = f1;
  tampered.data()[tampered.size() - 1] ^= 1;
  EXPECT_FALSE(frame_cipher_open(fresh, tampered).has_value());

  // Here too the sequence matches f1, leaving the key as the sole difference.
  FrameCipher wrong_key = FrameCipher::from_key(key_of(4));
  BytesMut other = f1;
  EXPECT_FALSE(frame_cipher_open(wrong_key, other).has_value());
}

TEST(FrameCipher, OpensAFrameSplitOffTheReceiveBuffer) {
  FrameCipher c = FrameCipher::from_key(key_of(5));
  BytesMut wire;
  for (std::string_view text : {"alpha", "beta"}) {
    BytesMut sealed = frame_cipher_seal(c, as_bytes(text)).value();
    ASSERT_TRUE(length_prefix_encode(false, sealed.span(), wire));
  }
  LengthPrefixCodec codec;
  // A second cipher with the same key and fresh counters plays the receiver.
  FrameCipher r = FrameCipher::from_key(key_of(5));
  auto f1 = length_prefix_decode(codec, wire);
  auto f2 = length_prefix_decode(codec, wire);
  // Two levels are checked: the outer result says decoding had no error, the inner optional says a
  // whole frame was there.
  ASSERT_TRUE(f1 && *f1 && f2 && *f2);
  ASSERT_TRUE(frame_cipher_open(r, **f1));
  ASSERT_TRUE(frame_cipher_open(r, **f2));
  // Opening the first in place did not touch the second.
  EXPECT_EQ((*f1)->view(), "alpha");
  EXPECT_EQ((*f2)->view(), "beta");
}

TEST(SplitKeys, RolesMirrorEachOther) {
  // The flag picks the role. Both sides derive the same two keys and use them in swapped
  // directions.
  auto client = derive_split_keys(key_of(7), true, transcript());
  auto server = derive_split_keys(key_of(7), false, transcript());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(client->recv_key && server->recv_key);
  EXPECT_EQ(client->send_key, *server->recv_key);
  EXPECT_EQ(*client->recv_key, server->send_key);
  // Both directions count from 1, so a shared key would encrypt two different frames under one key
  // and nonce.
  EXPECT_FALSE(client->send_key == *client->recv_key);
  EXPECT_EQ(client->send_seq, 0u);

  auto k1 = derive_split_subkey(key_of(7).span(), 1, transcript());
  ASSERT_TRUE(k1.has_value());
  // Pins the assignment: the client sends with sub-key 1.
  EXPECT_EQ(client->send_key, *k1);

  // The first client frame opens only with sub-key 1 at sequence 1.
  BytesMut sealed = frame_cipher_seal(*client, as_bytes("hi server")).value();
  // Opening overwrites its buffer, and the attempt with the other key below needs the sealed bytes
  // again.
  BytesMut copy = sealed;
  ASSERT_TRUE(frame_cipher_open(*server, copy));
  EXPECT_EQ(copy.view(), "hi server");
  // This cipher also starts before sequence 1, so it fails because of its key and not its counter.
  FrameCipher with_k2 = FrameCipher::from_key(*client->recv_key);
  copy = sealed;
  EXPECT_FALSE(frame_cipher_open(with_k2, copy).has_value());
}

TEST(SplitKeys, EveryTranscriptFieldChangesTheKeys) {
  const auto base = derive_split_subkey(key_of(7).span(), 1, transcript()).value();
  // Each variant differs from the base in one field. The last two change announced_version and
  // version separately, without keying_mode keeping them in step, so both must enter the
  // derivation themselves.
  std::vector<KeyExchangeTranscript> variants(4, transcript());
  variants[0].public_key_a[31] ^= 1;
  variants[1].public_key_b[0] ^= 1;
  variants[2].announced_version = 4;
  variants[3].version = 0;
  for (const auto& t : variants) EXPECT_FALSE(derive_split_subkey(key_of(7).span(), 1, t).value() == base);
  // The shared secret and the sub-key number must matter as well, not just the transcript.
  EXPECT_FALSE(derive_split_subkey(key_of(8).span(), 1, transcript()).value() == base);
  EXPECT_FALSE(derive_split_subkey(key_of(7).span(), 2, transcript()).value() == base);
}

TEST(SplitKeys, BadTranscriptsFail) {
  struct Row {
    std::size_t a_len, b_len;
  };
  // In each row exactly one key has the wrong length, so neither length check can stand in for the
  // other.
  for (const Row row : {Row{32, 31}, Row{31, 32}, Row{0, 32}, Row{32, 33}}) {
    KeyExchangeTranscript t = transcript();
    t.public_key_a.resize(row.a_len, 1);
    t.public_key_b.resize(row.b_len, 1);
    auto r = derive_split_keys(key_of(7), true, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "key exchange transcript has a public key of the wrong length");
    auto s = derive_split_subkey(key_of(7).span(), 2, t);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "key exchange transcript has a public key of the wrong length");
  }
  // With a valid transcript, a 16-byte secret gets past the public key check and fails in the
  // derivation, with a different message.
  SecretBytes short_secret(16);
  auto r = derive_split_keys(std::move(short_secret), true, transcript());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "key derivation failed");
}

// Sealed frames and split keys against an independent implementation, in
// both directions: the peer opens what we sealed and we open what it sealed.
TEST(SplitKeys, CrossCheckWithPythonNacl) {
  const char* python = "/usr/bin/python3";
  // The existence check comes first, so the shell command runs only if the interpreter is there. A
  // failed import gives a nonzero status and skips the test.
  if (!std::filesystem::exists(python) ||
      std::system("/usr/bin/python3 -c 'import nacl.secret, nacl.hash' 2>/dev/null") != 0) {
    GTEST_SKIP() << "Debian's python3 with python3-nacl is not installed";
  }
  test_support::TempDir dir;
  SecretBytes secret(32);
  randombytes_buf(secret.data(), secret.size());
  KeyExchangeTranscript t;
  t.public_key_a.resize(32);
  t.public_key_b.resize(32);
  randombytes_buf(t.public_key_a.data(), 32);
  randombytes_buf(t.public_key_b.data(), 32);
  // Four different bytes, so a peer that packs the number in another byte order derives other
  // keys.
  t.announced_version = 0x01020304;
  t.version = 1;

  auto client = derive_split_keys(secret, true, t);
  ASSERT_TRUE(client.has_value());
  nlohmann::json req;
  req["secret"] = to_hex(secret.span());
  req["a"] = to_hex(t.public_key_a);
  req["b"] = to_hex(t.public_key_b);
  req["announced"] = t.announced_version;
  req["version"] = t.version;
  BytesMut stream;
  req["plain"] = nlohmann::json::array();
  // With the 16-byte tag the sealed sizes are 16, 17, 63, 64, 70016 and 19. 63 is the last length
  // with a one-byte header, 64 the first with two, and 70016 needs three.
  for (std::size_t size : {0, 1, 47, 48, 70000, 3}) {
    std::vector<std::uint8_t> plain(size);
    if (!plain.empty()) randombytes_buf(plain.data(), plain.size());
    BytesMut sealed = frame_cipher_seal(*client, plain).value();
    ASSERT_TRUE(length_prefix_encode(false, sealed.span(), stream));
    req["plain"].push_back(to_hex(plain));
  }
  // All frames go over back to back, so the peer has to split them by their headers.
  req["client_stream"] = to_hex(stream.span());
  test_support::write_file(dir / "in.json", req.dump());

  const std::string cmd = std::string(python) + " " + QUILLMAR_TEST_DIR + "/nacl_peer.py " +
                          (dir / "in.json").string() + " " + (dir / "out.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the python peer rejected our frames";
  auto out = nlohmann::json::parse(test_support::read_file(dir / "out.json"));
  EXPECT_EQ(out["k1"], to_hex(derive_split_subkey(secret.span(), 1, t).value().span()));
  EXPECT_EQ(out["k2"], to_hex(derive_split_subkey(secret.span(), 2, t).value().span()));

  auto wire_bytes = from_hex(out["server_stream"]);
  BytesMut wire{std::span<const std::uint8_t>(wire_bytes)};
  LengthPrefixCodec codec;
  for (const auto& expected : out["reply"]) {
    auto frame = length_prefix_decode(codec, wire);
    ASSERT_TRUE(frame && *frame);
    // The client that sealed the requests now opens the replies; sealing left its receive counter
    // at 0.
    ASSERT_TRUE(frame_cipher_open(*client, **frame).has_value());
    EXPECT_EQ(to_hex((*frame)->span()), expected.get<std::string>());
  }
  EXPECT_TRUE(wire.empty());
  // Every reply must have used one sequence number; one passed through undecrypted would leave the
  // counter short.
  EXPECT_EQ(client->recv_seq, out["reply"].size());
}
