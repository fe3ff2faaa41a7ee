#pragma once
// The connection under a framed stream: a TCP socket, or the tunnel through a
// proxy (which may be a TLS connection to the proxy). Nothing is buffered at
// this level: a write has handed its bytes to the transport when it
// completes, so there is nothing to flush.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "libs/zeb_common/src/lib/io_error.hpp"

namespace zeb_common::tcp {

using Deadline = std::chrono::steady_clock::time_point;

// TimedOut "deadline has elapsed": a deadline given to an operation passed.
IoError deadline_elapsed();
// True for that error, as opposed to a time-out the operating system reported.
bool is_deadline_elapsed(const IoError& error) noexcept;
// Now + `ms` on the monotonic clock (now itself for 0); none when that is too
// far away to represent, which means no bound.
std::optional<Deadline> deadline_after(std::uint64_t ms);

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `into` (which is not empty), or 0 at the
  // end of the stream. With a deadline that passes before anything can be
  // read: deadline_elapsed(), nothing consumed.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into,
                                                                  std::optional<Deadline> deadline) = 0;
  // Writes a prefix of `bytes` (not empty) and returns its length; 0 means
  // the transport accepted nothing. A deadline works as for read_some.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes,
                                                                   std::optional<Deadline> deadline) = 0;
};

// A connected TCP socket, read and written with the system calls directly
// (sends with MSG_NOSIGNAL: a peer that is gone gives EPIPE, never SIGPIPE)
// and waited on through the socket's executor only when it would block.
class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into,
                                                          std::optional<Deadline> deadline) override;
  boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes,
                                                           std::optional<Deadline> deadline) override;

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Waits until `socket` is ready in `direction`: true, or false once the
// deadline has passed (at once when it already has).
boost::asio::awaitable<IoResult<bool>> wait_ready(boost::asio::ip::tcp::socket& socket,
                                                  boost::asio::socket_base::wait_type direction,
                                                  std::optional<Deadline> deadline);

}  // namespace zeb_common::tcp
