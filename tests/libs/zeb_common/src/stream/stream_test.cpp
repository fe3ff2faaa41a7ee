// The message stream's own operations over a TCP kind whose other end is a
// plain socket of the test: keys installed by stream_set_key (as a table),
// receives with a time-out, and the end of the stream.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "libs/platform/unique_fd.hpp"
#include "libs/zeb_common/src/stream/stream.hpp"
#include "tests/support/coroutine_runner.hpp"

using namespace zeb_common::stream;
using zeb_common::IoResult;
using zeb_common::SecretBytes;
using zeb_common::bytes_codec::FrameCipher;
using zeb_common::bytes_codec::KeyExchangeTranscript;
namespace asio = boost::asio;
namespace protos = zeb_common::protos;
using test_support::run_until_idle;

namespace {

SecretBytes key_of(std::uint8_t seed) {
  if (sodium_init() < 0) std::abort();
  SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

KeyExchangeTranscript transcript(std::uint32_t version, std::size_t key_size = 32) {
  KeyExchangeTranscript t;
  t.public_key_a.assign(key_size, 0xa1);
  t.public_key_b.assign(32, 0xb2);
  t.announced_version = version;
  t.version = version;
  return t;
}

class MessageStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer.reset(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    stream.emplace(zeb_common::tcp::framed_stream_new(
        std::make_unique<zeb_common::tcp::TcpByteStream>(std::move(socket)), Endpoint(), BytesMut{}));
  }
  // Sends an envelope and returns the frame payload the peer receives.
  std::vector<std::uint8_t> send_and_take(std::int32_t serial) {
    protos::RendezvousEnvelope e{.payload = protos::NatTestRequest{.serial = serial}};
    auto sent = run_until_idle(io, stream_send(*stream, e));
    EXPECT_TRUE(sent.has_value()) << sent.error().message;
    std::uint8_t header = 0;
    EXPECT_EQ(::recv(peer.get(), &header, 1, MSG_WAITALL), 1);
    EXPECT_EQ(header & 3, 0) << "a one-byte header is expected";
    std::vector<std::uint8_t> payload(header >> 2);
    EXPECT_EQ(::recv(peer.get(), payload.data(), payload.size(), MSG_WAITALL), static_cast<ssize_t>(payload.size()));
    return payload;
  }
  static std::vector<std::uint8_t> plain(std::int32_t serial) {
    return protos::write_rendezvous_envelope(
        protos::RendezvousEnvelope{.payload = protos::NatTestRequest{.serial = serial}});
  }
  // Opens what the peer received as the peer would, with its own cipher.
  static std::optional<std::vector<std::uint8_t>> open_as_peer(FrameCipher& peer_cipher,
                                                               const std::vector<std::uint8_t>& frame) {
    BytesMut b(frame);
    if (!zeb_common::bytes_codec::frame_cipher_open(peer_cipher, b)) return std::nullopt;
    return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
  }
  void peer_writes(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  asio::io_context io;
  sys::UniqueFd peer;
  std::optional<MessageStream> stream;
};

}  // namespace

TEST_F(MessageStreams, SetKeyRows) {
  // Each row installs a key and checks the next sent frame with the cipher the
  // peer would hold, or the error and that the previous cipher stays.
  struct Row {
    const char* name;
    std::uint8_t key_seed;
    KeyExchangeTranscript transcript;
    std::string error;       // empty: installed
    std::uint8_t peer_seed;  // the peer's key for the check (version 0), or its split (version 1)
  };
  const Row rows[] = {
      {"version 0", 1, transcript(0), "", 1},
      {"version 0 again: the new key, counters from 0", 2, transcript(0), "", 2},
      {"version 1: split keys", 3, transcript(1), "", 3},
      {"version 1 with a bad transcript keeps the cipher", 4, transcript(1, 31), "bad", 3},
      {"version 2", 5, transcript(2), "unsupported key exchange version 2", 3},
  };
  std::optional<FrameCipher> peer_cipher;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto set = stream_set_key(*stream, key_of(row.key_seed), true, row.transcript);
    if (!row.error.empty()) {
      ASSERT_FALSE(set.has_value());
      if (row.error != "bad") {
        EXPECT_EQ(set.error().message, row.error);
      }
    } else {
      ASSERT_TRUE(set.has_value()) << set.error().message;
      if (row.transcript.version == 0) {
        peer_cipher = FrameCipher::from_key(key_of(row.peer_seed));
      } else {
        auto split = zeb_common::bytes_codec::derive_split_keys(key_of(row.peer_seed), false, row.transcript);
        ASSERT_TRUE(split.has_value()) << split.error();
        peer_cipher = std::move(*split);
      }
    }
    const auto frame = send_and_take(11);
    EXPECT_EQ(open_as_peer(*peer_cipher, frame), plain(11));
  }
  // Frames the peer seals open on our side under the installed split keys.
  auto sealed = zeb_common::bytes_codec::frame_cipher_seal(*peer_cipher, plain(12)).value();
  std::vector<std::uint8_t> wire{static_cast<std::uint8_t>(sealed.size() << 2)};
  wire.insert(wire.end(), sealed.data(), sealed.data() + sealed.size());
  peer_writes(wire);
  auto got = run_until_idle(io, stream_next(*stream));
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "end" : got.error().message);
  EXPECT_EQ(std::vector<std::uint8_t>((*got)->data(), (*got)->data() + (*got)->size()), plain(12));
}

TEST_F(MessageStreams, NextWithTimeOut) {
  // Nothing buffered, 0 ms: nothing, at once.
  const auto t0 = std::chrono::steady_clock::now();
  auto none = run_until_idle(io, stream_next_timeout(*stream, 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  // A whole frame already there: it comes, also with 0 ms.
  const auto frame = plain(3);
  std::vector<std::uint8_t> wire{static_cast<std::uint8_t>(frame.size() << 2)};
  wire.insert(wire.end(), frame.begin(), frame.end());
  peer_writes(wire);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto there = run_until_idle(io, stream_next_timeout(*stream, 0));
  ASSERT_TRUE(there.has_value() && there->has_value());
  // Half a frame, then a time-out, then the rest: the frame comes whole.
  peer_writes({wire.begin(), wire.begin() + 2});
  auto half = run_until_idle(io, stream_next_timeout(*stream, 50));
  ASSERT_TRUE(half.has_value());
  EXPECT_FALSE(half->has_value());
  peer_writes({wire.begin() + 2, wire.end()});
  auto rest = run_until_idle(io, stream_next_timeout(*stream, 2000));
  ASSERT_TRUE(rest.has_value() && rest->has_value());
  EXPECT_EQ((*rest)->size(), frame.size());
}

TEST_F(MessageStreams, DropClosesTheConnection) {
  stream_drop(std::move(*stream));
  stream.reset();
  char c;
  EXPECT_EQ(::recv(peer.get(), &c, 1, 0), 0);
}
