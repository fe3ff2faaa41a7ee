// Frames through a TCP framed stream against the test's own loopback peer:
// every header size, sealed and plain, partial reads and writes, the end of
// the stream and its errors, sends that fail or time out.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "tests/libs/zeb_common/src/tcp/loopback.hpp"

using namespace tcp_test;
using namespace zeb_common::tcp;
using zeb_common::IoErrorKind;
using zeb_common::IoResult;
using zeb_common::bytes_codec::FrameCipher;

namespace {

using Next = IoResult<std::optional<BytesMut>>;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> bytes_of(const BytesMut& b) { return {b.data(), b.data() + b.size()}; }

// Gives each test a connected pair: the stream under test and a plain blocking socket as its peer.
// Calls on the stream run io on the test thread until they finish, so a peer that has to read or
// write meanwhile needs its own thread.
class TcpFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener.fd.valid());
    auto made = run_until_idle(io, framed_stream_new(listener.target(), std::nullopt, 2000));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    // emplace destroys a stream left from an earlier call, so a test may run SetUp again to get a
    // new connection.
    stream.emplace(std::move(*made));
    peer = listener.accept();
  }

  // There are three outcomes: an error, an empty optional at the end of the stream, or the payload
  // of one frame without its header.
  Next next() { return run_until_idle(io, framed_stream_next(*stream)); }
  IoResult<void> send(const std::vector<std::uint8_t>& payload) {
    return run_until_idle(io, framed_stream_send_bytes(*stream, payload));
  }
  void expect_frame(const Next& got, const std::vector<std::uint8_t>& payload) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value()) << "end of stream";
    EXPECT_EQ(bytes_of(**got), payload);
  }
  void expect_end(const Next& got) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_FALSE(got->has_value());
  }
  // The peer leaves with a reset instead of an orderly close.
  void peer_resets() {
    // Lingering switched on with zero seconds makes the close below send a reset; without it the
    // stream would see an orderly end.
    const linger abort_close{1, 0};
    ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
    peer.reset();
  }

  // Declared before the stream so that it is destroyed after it; the stream's socket belongs to
  // this context.
  asio::io_context io;
  Listener listener = Listener::open();
  std::optional<TcpFramedStream> stream;
  sys::UniqueFd peer;
};

// Payload lengths at both edges of every header size.
const std::size_t EDGES[] = {0, 1, 63, 64, 16383, 16384, 4194303, 4194304};

TEST_F(TcpFrames, PlainFramesOfEveryHeaderSizeBothWays) {
  // The peer walks the same sizes in the same order as the loop below. It needs a thread because a
  // frame of 4 MiB can overfill the socket buffers, and then a send would wait for a reader that
  // never comes.
  std::thread server([&] {
    for (std::size_t n : EDGES) {
      // 63 takes one header byte, 64 two, 16384 three and 4194304 four. Reading exactly that many
      // leaves the payload untouched for the next read.
      const auto header = read_exact(peer.get(), header_for(n).size());
      EXPECT_EQ(header, header_for(n)) << n;
      EXPECT_EQ(read_exact(peer.get(), n), pattern(n, 1)) << n;
      // The answer has another seed than the request, so bytes merely sent back would not pass.
      write_all(peer.get(), framed(pattern(n, 2)));
    }
  });
  for (std::size_t n : EDGES) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(send(pattern(n, 1)).has_value());
    expect_frame(next(), pattern(n, 2));
  }
  server.join();
}

TEST_F(TcpFrames, SealedFramesOfEveryHeaderSizeBothWays) {
  const auto key = test_key();
  // One key serves both directions, as it does for the peer's seal and open_sealed; each direction
  // counts its own frames.
  stream->cipher() = FrameCipher::from_key(key);
  // Sealed lengths (payload + 16) at both edges of every header size.
  const std::size_t payloads[] = {0, 47, 48, 16367, 16368, 4194287, 4194288};
  std::thread server([&] {
    // Raised before use, so the first frame has number 1. One counter is enough for the peer
    // because each round carries one frame each way.
    std::uint64_t seq = 0;
    for (std::size_t n : payloads) {
      // The header counts the sealed bytes: a payload of 47 gives 63 and still fits one header
      // byte, while 48 gives 64 and needs two.
      const std::size_t sealed = n + 16;
      EXPECT_EQ(read_exact(peer.get(), header_for(sealed).size()), header_for(sealed)) << n;
      // The number is part of the nonce, so a sender whose count is off by one fails here even
      // with the right key.
      const auto opened = open_sealed(key, ++seq, read_exact(peer.get(), sealed));
      ASSERT_TRUE(opened.has_value()) << n;
      EXPECT_EQ(*opened, pattern(n, 3)) << n;
      write_all(peer.get(), framed(seal(key, seq, pattern(n, 4))));
    }
    write_all(peer.get(), framed({0x7f}));  // one byte: passed on unopened, uses no sequence number
    write_all(peer.get(), framed(seal(key, ++seq, pattern(5, 5))));
    auto tampered = seal(key, ++seq, pattern(5, 6));
    // One flipped bit in the last ciphertext byte is enough for the authentication to fail.
    tampered.back() ^= 1;
    write_all(peer.get(), framed(tampered));
  });
  for (std::size_t n : payloads) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(send(pattern(n, 3)).has_value());
    expect_frame(next(), pattern(n, 4));
  }
  expect_frame(next(), {0x7f});
  expect_frame(next(), pattern(5, 5));
  auto bad = next();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoErrorKind::Other);
  EXPECT_EQ(bad.error().message, "decryption error");
  server.join();
  // One for each payload sent, 7 in all.
  EXPECT_EQ(stream->cipher()->send_seq, std::size(payloads));
  // 7 + 2 = 9: the good frame and the tampered one both count, although the latter did not open;
  // the one-byte frame does not.
  EXPECT_EQ(stream->cipher()->recv_seq, std::size(payloads) + 2);
}

TEST_F(TcpFrames, ACipherWithoutAKeyFailsTheSendAndSendsNothing) {
  // A cipher that is present but has no keys. This differs from an empty optional, with which
  // frames go out plain.
  stream->cipher() = FrameCipher{};
  auto sent = send(pattern(10, 1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(sent.error().message, "frame cipher has no send key of 32 bytes");
  stream->cipher().reset();
  ASSERT_TRUE(send(pattern(3, 2)).has_value());
  // One header byte and three of payload. Had the failed send left anything on the wire, it would
  // come first and shift these four bytes.
  EXPECT_EQ(read_exact(peer.get(), 4), framed(pattern(3, 2))) << "the failed send wrote nothing";
}

TEST_F(TcpFrames, FramesTrickledOneByteAtATime) {
  // The wire headers take two and three bytes, so a header too can be cut in the middle.
  const auto first = pattern(300, 7), second = pattern(20000, 8);
  std::thread server([&] {
    std::vector<std::uint8_t> wire = framed(first);
    const auto more = framed(second);
    wire.insert(wire.end(), more.begin(), more.end());
    for (std::size_t i = 0; i < wire.size(); ++i) {
      write_all(peer.get(), {wire[i]});
      // The first frame fills 302 bytes, so the first 400 cover the second header as well. After
      // that only each thousandth byte waits, or 20000 pauses would make the test slow.
      if (i < 400 || i % 1000 == 0) ::usleep(200);  // headers and the frame edge arrive in pieces
    }
  });
  expect_frame(next(), first);
  expect_frame(next(), second);
  server.join();
}

TEST_F(TcpFrames, TwoFramesInOneReadComeOutOneByOne) {
  auto wire = framed(pattern(10, 1));
  const auto more = framed(pattern(70000, 2));
  wire.insert(wire.end(), more.begin(), more.end());
  // Written from a thread, as the 70000 bytes may not fit the socket buffers before the stream
  // starts reading.
  std::thread server([&] { write_all(peer.get(), wire); });
  expect_frame(next(), pattern(10, 1));
  // Bytes of this frame that were read along with the first one must have been kept between the
  // two calls.
  expect_frame(next(), pattern(70000, 2));
  server.join();
}

TEST_F(TcpFrames, TheEndOfTheStreamAfterWholeFramesIsFinal) {
  write_all(peer.get(), framed(pattern(3, 1)));
  ::shutdown(peer.get(), SHUT_WR);
  // The peer has closed only its sending side; what it wrote before still arrives ahead of the
  // end.
  expect_frame(next(), pattern(3, 1));
  expect_end(next());
  // Asked a second time, since the end must stay the end and not turn into an error.
  expect_end(next());
}

TEST_F(TcpFrames, TheStreamEndingInsideAFrameIsAnErrorOnce) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The header promises 100 bytes, but only 10 follow.
  auto part = header_for(100);
  const auto body = pattern(10, 1);
  part.insert(part.end(), body.begin(), body.end());
  // In the last row 20000 needs three header bytes and just the first is sent: 20000 * 4 + 2 =
  // 80002, whose low byte is 130. Its two lowest bits are 2, so two more header bytes are due.
  for (const Row& row : {Row{"inside the payload", part}, Row{"after the header", header_for(100)},
                         Row{"inside the header", {header_for(20000)[0]}}}) {
    SCOPED_TRACE(row.name);
    TearDown();
    // Each row needs a connection of its own, as the last one has ended. This replaces the stream
    // and the peer, while the listener stays.
    SetUp();
    write_all(peer.get(), row.bytes);
    ::shutdown(peer.get(), SHUT_WR);
    auto got = next();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoErrorKind::Other);
    EXPECT_EQ(got.error().message, "bytes remaining on stream");
    // The error is reported once; the incomplete bytes must not raise it again on later reads.
    expect_end(next());
    expect_end(next());
  }
}

TEST_F(TcpFrames, AReadErrorIsFollowedByTheEndOfTheStreamOnce) {
  write_all(peer.get(), framed(pattern(4, 1)));
  peer_resets();
  // The frame that arrived before the reset still comes out; only the following read reports the
  // reset.
  expect_frame(next(), pattern(4, 1));
  auto got = next();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IoErrorKind::ConnectionReset) << got.error().message;
  expect_end(next());
}

TEST_F(TcpFrames, SendingToAPeerThatLeftFailsWithoutASignal) {
  struct sigaction dfl {
  }, old{};
  // If the process ignored SIGPIPE, the test would pass even when a send raised it, so the default
  // action is set for the loop and the old one put back.
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);  // SIGPIPE would end the test process
  peer_resets();
  // A default IoResult<void> is a success, which lets the loop start.
  IoResult<void> r;
  // The first sends can succeed, since the local socket may take bytes before the reset is
  // noticed; 100 tries put a limit on that.
  for (int i = 0; i < 100 && r.has_value(); ++i) r = send(pattern(1000, 1));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  // Timing decides which one appears: the pending reset is reported first, while a write after
  // that finds a broken pipe.
  EXPECT_TRUE(r.error().kind == IoErrorKind::BrokenPipe || r.error().kind == IoErrorKind::ConnectionReset)
      << r.error().message;
}

TEST_F(TcpFrames, TheSendTimeOutBoundsEachSend) {
  stream->set_send_timeout_ms(200);
  const auto big = pattern(1 << 20, 1);  // the peer reads nothing, so the socket buffers fill
  IoResult<void> r;
  int sent = 0;
  // 256 MiB is far more than the socket buffers are expected to hold, so a send has to get stuck;
  // the count also stops the loop if none does.
  for (; sent < 256 && r.has_value(); ++sent) r = send(big);
  ASSERT_FALSE(r.has_value()) << "sent " << sent << " MiB unread";
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().message, "deadline has elapsed");
}

TEST_F(TcpFrames, ADeadlineReadKeepsTheStreamUsable) {
  // Nothing there and the deadline already passed: at once, nothing lost.
  auto none = run_until_idle(io, framed_stream_next_before(*stream, Clock::now()));
  // An elapsed deadline is an error here, whereas stream_next_timeout turns it into an empty
  // result.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "deadline has elapsed");

  // Half a frame, then the deadline: the half stays for the next read.
  const auto whole = framed(pattern(5000, 9));
  // The frame is 5002 bytes long, so the cut lies in the payload: 2 header bytes and 2498 of 5000.
  // If the half were dropped, the next read would take payload bytes for a header.
  write_all(peer.get(), std::vector<std::uint8_t>(whole.begin(), whole.begin() + 2500));
  auto half = run_until_idle(io, framed_stream_next_before(*stream, Clock::now() + std::chrono::milliseconds(100)));
  ASSERT_FALSE(half.has_value());
  EXPECT_TRUE(is_deadline_elapsed(half.error()));
  write_all(peer.get(), std::vector<std::uint8_t>(whole.begin() + 2500, whole.end()));
  expect_frame(next(), pattern(5000, 9));

  // A whole frame already received comes out even with a passed deadline.
  auto two = framed(pattern(3, 1));
  const auto more = framed(pattern(4, 2));
  two.insert(two.end(), more.begin(), more.end());
  // Both frames, 4 and 5 bytes, go out in one write, so the read that fetches the first can bring
  // in the second as well.
  write_all(peer.get(), two);
  expect_frame(next(), pattern(3, 1));
  expect_frame(run_until_idle(io, framed_stream_next_before(*stream, Clock::now())), pattern(4, 2));
}

TEST_F(TcpFrames, ALargeFrameGrowsTheBufferOnlyAsItsBytesArrive) {
  // 16 MiB announced, 5 MiB sent: what the stream holds stays within one
  // step of 256 KiB (plus a socket-sized read) of what arrived.
  constexpr std::size_t total = 16u << 20, first = 5u << 20;
  const auto payload = pattern(total, 3);
  const auto wire = framed(payload);
  const std::size_t head = wire.size() - total;
  std::atomic<bool> first_sent = false;
  std::thread server([&] {
    write_all(peer.get(), std::vector<std::uint8_t>(wire.begin(), wire.begin() + head + first));
    first_sent = true;
  });
  const auto within = [] { return Clock::now() + std::chrono::milliseconds(200); };
  while (!first_sent) {
    auto got = run_until_idle(io, framed_stream_next_before(*stream, within()));
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(is_deadline_elapsed(got.error())) << got.error().message;
  }
  server.join();
  auto drained = run_until_idle(io, framed_stream_next_before(*stream, within()));
  ASSERT_FALSE(drained.has_value());
  EXPECT_LE(stream->read_buffer_held(), first + (256u << 10) + 8192 + 64);
  EXPECT_GE(stream->read_buffer_held(), first);

  std::thread rest([&] { write_all(peer.get(), std::vector<std::uint8_t>(wire.begin() + head + first, wire.end())); });
  expect_frame(next(), payload);
  rest.join();
}

// A byte stream whose writes accept nothing.
struct ZeroWrites final : ByteStream {
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t>, std::optional<Deadline>) override {
    co_return std::size_t{0};
  }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t>, std::optional<Deadline>) override {
    // A success with a count of 0 is neither an error nor progress; a send loop that only added up
    // counts would never finish.
    co_return std::size_t{0};
  }
};

}  // namespace

TEST(TcpFramedStream, AWriteThatAcceptsNothingFails) {
  asio::io_context io;
  TcpFramedStream stream = framed_stream_new(std::make_unique<ZeroWrites>(), Endpoint{}, BytesMut{});
  const std::vector<std::uint8_t> payload = pattern(10, 1);
  // The byte stream itself reports no error, so the failure must come from the framed stream
  // noticing the zero.
  auto r = run_until_idle(io, framed_stream_send_raw(stream, payload));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::WriteZero);
  EXPECT_EQ(r.error().message, "failed to write frame to transport");
}

TEST(TcpFramedStream, AWrappedStreamStartsWithTheBytesAlreadyRead) {
  asio::io_context io;
  Listener listener = Listener::open();
  asio::ip::tcp::socket socket(io);
  socket.connect(listener.endpoint);
  // TcpByteStream gets its socket in non-blocking mode, as new_tcp_socket also makes them.
  socket.non_blocking(true);
  sys::UniqueFd peer = listener.accept();
  // Read before the move below, after which this object no longer holds the connection.
  const Endpoint local = socket.local_endpoint();

  // What a proxy's reply carried behind it: one whole frame and the start of the next.
  auto carried = framed(pattern(20, 1));
  const auto second = framed(pattern(300, 2));
  // 300 needs two header bytes, so the three carried bytes are the whole header and the first byte
  // of the payload.
  carried.insert(carried.end(), second.begin(), second.begin() + 3);
  TcpFramedStream stream = framed_stream_new(std::make_unique<TcpByteStream>(std::move(socket)), local,
                                             BytesMut(std::span<const std::uint8_t>(carried)));
  EXPECT_EQ(stream.local_addr(), local);
  // The rest continues at offset 3; the stream has to join it to the carried bytes without a gap
  // or a repeat.
  write_all(peer.get(), std::vector<std::uint8_t>(second.begin() + 3, second.end()));

  // This frame lies wholly in the carried bytes, so nothing from the socket is needed for it.
  auto first_frame = run_until_idle(io, framed_stream_next(stream));
  ASSERT_TRUE(first_frame.has_value() && first_frame->has_value());
  EXPECT_EQ(bytes_of(**first_frame), pattern(20, 1));
  auto second_frame = run_until_idle(io, framed_stream_next(stream));
  ASSERT_TRUE(second_frame.has_value() && second_frame->has_value());
  EXPECT_EQ(bytes_of(**second_frame), pattern(300, 2));

  const std::vector<std::uint8_t> reply = pattern(9, 3);
  ASSERT_TRUE(run_until_idle(io, framed_stream_send_bytes(stream, reply)).has_value());
  // One header byte and nine of payload: the carried bytes belong to reading and must not show up
  // in what is sent.
  EXPECT_EQ(read_exact(peer.get(), 10), framed(reply));
}
