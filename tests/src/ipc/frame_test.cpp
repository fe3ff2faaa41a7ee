/*
 * Drives an IPC connection with hand-written bytes and checks how whole frames, partial frames, a
 * closed stream and deadlines are reported, then which error kinds a failed connect gives. The
 * first byte of a frame keeps the header length minus one in its low two bits and the start of the
 * payload length above them, so a 3-byte payload begins with 0x0c. The fixture cases write or
 * close at the peer end first and then run a coroutine on the shared io_context until it ends.
 * Unread bytes stay with the connection between reads, so the order of these steps matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "src/ipc/ipc_connection.hpp"
#include "tests/src/ipc/connection_pair.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace ipc = libquillmar::ipc;
using namespace std::chrono_literals;

namespace {

using test_support::run_until_idle;

class Frames : public ipc_connection_test::ConnectionPair {
 protected:
  // Without a timeout the read has no deadline, so the peer must already have written a frame or
  // closed, or the test would wait for ever. A relative timeout becomes a fixed steady_clock point
  // here, before the read starts.
  auto next(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    return run_until_idle(io, conn->read_frame(deadline));
  }
};

TEST_F(Frames, HeaderSizesFromOneToFourBytesRoundTrip) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = ipc::wrap_ipc_stream(io.get_executor(), fds[0]);
  auto b = ipc::wrap_ipc_stream(io.get_executor(), fds[1]);
  ASSERT_TRUE(a && b);
  // A one-byte header has 6 bits for the length, so 63 is its last size and 64 needs two bytes;
  // 0x3fff fills 14 bits, 0x4000 needs three bytes and 0x400000 needs four. The closing 9000 shows
  // that the streams still work after the largest frame.
  for (std::size_t size : {0u, 1u, 63u, 64u, 0x3fffu, 0x4000u, 0x3fffffu + 1, 9000u}) {
    std::string payload(size, 'p');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::optional<std::expected<void, ipc::IpcError>> sent;
    // The outer optional is empty until the coroutine ends, the expected holds a read error, and
    // the inner optional is empty at the end of the stream.
    std::optional<std::expected<std::optional<zeb_common::bytes_codec::BytesMut>, ipc::IpcError>> got;
    // Both ends at once: large frames exceed the socket buffer.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { sent.emplace(co_await a->send_frame(payload)); }, asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got.emplace(co_await b->read_frame()); }, asio::detached);
    // A context that ran out of work stays stopped, so without restart() the coroutines of the
    // second size would not run.
    io.restart();
    io.run();
    ASSERT_TRUE(*sent) << size;
    ASSERT_TRUE(*got && **got) << size;
    EXPECT_EQ((**got)->view(), payload) << size;
  }
}

TEST_F(Frames, EndBetweenFramesIsTheEndOfTheStreamAndStaysSo) {
  peer_writes(
      std::string("\x0c"
                  "abc",
                  4));  // header 3 << 2
  peer_closes();
  auto first = next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->view(), "abc");
  for (int i = 0; i < 3; ++i) {
    auto end = next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

// The first byte 0x14 announces 5 bytes of which 2 come, 0x01 says that one more header byte
// follows, and 0x10 announces 4 bytes of which none come.
TEST_F(Frames, EndInsideAFrameIsAnErrorThenTheEnd) {
  // Payload bytes missing; only part of a 2-byte header; the whole header but no payload.
  for (const std::string& bytes : {std::string("\x14"
                                               "ab",
                                               3),
                                   std::string("\x01", 1), std::string("\x10", 1)}) {
    SetUp();
    peer_writes(bytes);
    peer_closes();
    auto err = next();
    ASSERT_FALSE(err) << bytes.size();
    EXPECT_EQ(err.error().text(), "bytes remaining on stream");
    auto end = next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST_F(Frames, TimeOutKeepsThePartialFrameForTheNextRead) {
  peer_writes(
      std::string("\x14"
                  "ab",
                  3));  // 5-byte payload, 2 sent
  auto timed_out = next(50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "deadline has elapsed");
  EXPECT_EQ(timed_out.error().kind, ipc::ErrorKind::TimedOut);
  peer_writes("cde");
  auto frame = next(1000ms);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->view(), "abcde");
}

TEST_F(Frames, AFrameAlreadyBufferedIsDeliveredEvenWithAnExpiredDeadline) {
  peer_writes(
      std::string("\x04"
                  "x"
                  "\x04"
                  "y",
                  4));
  // Both frames were written together, so this read leaves the second one buffered for the read
  // with the deadline one second in the past.
  ASSERT_TRUE(next());
  auto second = run_until_idle(io, conn->read_frame(std::chrono::steady_clock::now() - 1s));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->view(), "y");
}

// Writing to a closed stream socket raises SIGPIPE by default, which would end the test process
// before any check.
TEST_F(Frames, SendingToAClosedPeerIsAnErrorNotASignal) {
  peer_closes();
  auto sent = run_until_idle(io, conn->send_frame("hello"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Broken pipe (os error 32)");
}

TEST(Connect, PathsThatCannotBeASocketAddressAndAbsentServers) {
  asio::io_context io;
  test_support::TempDir dir;
  struct Row {
    std::string path;
    ipc::ErrorKind kind;
    std::string text;  // empty: only the kind is checked
  };
  // On Linux sun_path holds 108 bytes, so the 201-character path cannot fit. The explicit length 8
  // keeps the NUL and the "b" after it in the string.
  const Row rows[] = {
      {std::string("/tmp/a\0b", 8), ipc::ErrorKind::InvalidInput, ""},
      {"/" + std::string(200, 'x'), ipc::ErrorKind::InvalidInput, ""},
      {(dir / "absent").string(), ipc::ErrorKind::NotFound, "No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    auto r = run_until_idle(io, ipc::ipc_connect_timeout(row.path, 1000));
    ASSERT_FALSE(r) << row.path;
    EXPECT_EQ(r.error().kind, row.kind) << row.path;
    if (!row.text.empty()) {
      EXPECT_EQ(r.error().text(), row.text);
    }
  }
  // A socket file nobody listens on: refused.
  std::string stale = (dir / "stale").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(stale.begin(), stale.end(), addr.sun_path);
  // bind creates the socket file and closing the descriptor does not remove it, so the later
  // connect finds a file without a listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto refused = run_until_idle(io, ipc::ipc_connect_timeout(stale, 1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ipc::ErrorKind::ConnectionRefused);
}

}  // namespace
