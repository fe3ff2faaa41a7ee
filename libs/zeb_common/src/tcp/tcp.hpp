#pragma once
// The TCP kind of message stream: a connection (direct, or a proxy's tunnel)
// over which every message is one length-prefixed frame, sealed once a key
// has been installed. One task uses a stream at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"
#include "libs/zeb_common/src/bytes_codec/cipher.hpp"
#include "libs/zeb_common/src/bytes_codec/codec.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/tcp/byte_stream.hpp"

namespace zeb_common::tcp {

using Endpoint = boost::asio::ip::tcp::endpoint;
using bytes_codec::BytesMut;

// Initial size of each buffer, and the level at which pending output is
// written out before another frame is added.
inline constexpr std::size_t FRAMED_BUFFER_CAPACITY = 8192;

class TcpFramedStream {
 public:
  // Around an already connected byte stream. `already_read` holds bytes that
  // arrived behind a proxy's reply: the start of the stream's first frames.
  TcpFramedStream(std::unique_ptr<ByteStream> stream, Endpoint local_addr, BytesMut already_read);
  TcpFramedStream(TcpFramedStream&&) noexcept = default;
  TcpFramedStream& operator=(TcpFramedStream&&) noexcept = default;

  // The connection's own address, read when it was made.
  const Endpoint& local_addr() const noexcept { return local_addr_; }
  // The frame cipher: absent until a key is installed; from then on every
  // frame is sealed and opened. Replacing or dropping it wipes its keys.
  std::optional<bytes_codec::FrameCipher>& cipher() noexcept { return cipher_; }
  // Bound of one send in milliseconds; 0 (the default) means none.
  std::uint64_t send_timeout_ms() const noexcept { return send_timeout_ms_; }
  void set_send_timeout_ms(std::uint64_t ms) noexcept { send_timeout_ms_ = ms; }
  ByteStream& byte_stream() noexcept { return *stream_; }
  // Bytes the receive side holds: the allocation of its read buffer.
  std::size_t read_buffer_held() const noexcept { return read_buffer_.allocation_size(); }

 private:
  friend boost::asio::awaitable<IoResult<void>> framed_stream_send_raw(TcpFramedStream& stream,
                                                                       std::span<const std::uint8_t> bytes);
  friend boost::asio::awaitable<IoResult<std::optional<BytesMut>>> next_frame(TcpFramedStream& stream,
                                                                              std::optional<Deadline> deadline);
  friend boost::asio::awaitable<IoResult<void>> write_out(TcpFramedStream& stream, std::optional<Deadline> deadline);

  std::unique_ptr<ByteStream> stream_;
  bytes_codec::LengthPrefixCodec codec_;
  BytesMut read_buffer_;
  BytesMut write_buffer_;
  bool ended_ = false;    // end of stream seen: final
  bool errored_ = false;  // the last read failed: the next one reports end of stream
  Endpoint local_addr_;
  std::optional<bytes_codec::FrameCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
};

// Turns a host name and port into socket addresses, in the order to try.
using Resolver =
    std::function<boost::asio::awaitable<IoResult<std::vector<Endpoint>>>(std::string host, std::uint16_t port)>;
// The system resolver (getaddrinfo, run off the caller's thread).
Resolver system_resolver();

// Connects to "host:port" (a bracketed IPv6 address is taken as an address):
// every resolved address in turn, each within its own `timeout_ms` (0: only
// a connection that completes at once), from `local` or else the unspecified
// address of the target's family. Errors: InvalidInput "invalid socket
// address" (no ":"), "invalid port value", the resolver's, the local
// address's, or "Failed to connect to " + target when no address connects.
boost::asio::awaitable<IoResult<TcpFramedStream>> framed_stream_new(std::string target, std::optional<Endpoint> local,
                                                                    std::uint64_t timeout_ms);
// The same with the given resolver.
boost::asio::awaitable<IoResult<TcpFramedStream>> framed_stream_new(const Resolver& resolve, std::string target,
                                                                    std::optional<Endpoint> local,
                                                                    std::uint64_t timeout_ms);
// Connects to one socket address.
boost::asio::awaitable<IoResult<TcpFramedStream>> framed_stream_new(Endpoint target, std::optional<Endpoint> local,
                                                                    std::uint64_t timeout_ms);
// Wraps a connected byte stream (a proxy's tunnel); see the constructor.
TcpFramedStream framed_stream_new(std::unique_ptr<ByteStream> connected, Endpoint local_addr, BytesMut already_read);

// An unconnected TCP socket of `local`'s family, non-blocking and
// close-on-exec, with SO_REUSEPORT and SO_REUSEADDR on (failures of those are
// ignored), bound to `local`; or the operating system's error (nothing left open).
IoResult<boost::asio::ip::tcp::socket> new_tcp_socket(const boost::asio::any_io_executor& executor,
                                                      const Endpoint& local);

// Connects a socket from new_tcp_socket to `remote` before `deadline`
// (none: no bound): deadline_elapsed() when it passes, else the system's error.
boost::asio::awaitable<IoResult<void>> connect_socket(boost::asio::ip::tcp::socket& socket, Endpoint remote,
                                                      std::optional<Deadline> deadline);

// Seals `bytes` when a cipher is installed, then sends them as one frame.
boost::asio::awaitable<IoResult<void>> framed_stream_send_bytes(TcpFramedStream& stream,
                                                                std::span<const std::uint8_t> bytes);
// Sends `bytes` as one frame and returns once all of it is with the
// operating system: InvalidInput "Overflow" (2^30 bytes or more), WriteZero
// "failed to write frame to transport", "deadline has elapsed" when the send
// time-out passes, or the transport's error.
boost::asio::awaitable<IoResult<void>> framed_stream_send_raw(TcpFramedStream& stream,
                                                              std::span<const std::uint8_t> bytes);

// The next whole message (opened when a cipher is installed), or nothing at
// the end of the stream. Errors: the transport's, Other "bytes remaining on
// stream" (the stream ended inside a frame), "Too big packet", Other
// "decryption error". After a read error the next call reports the end of
// the stream once.
boost::asio::awaitable<IoResult<std::optional<BytesMut>>> framed_stream_next(TcpFramedStream& stream);
// As framed_stream_next, or deadline_elapsed() when `deadline` passes first
// (at once when it already has and no whole frame is at hand). The stream
// stays usable after a time-out; bytes received so far are kept.
boost::asio::awaitable<IoResult<std::optional<BytesMut>>> framed_stream_next_before(TcpFramedStream& stream,
                                                                                    Deadline deadline);

}  // namespace zeb_common::tcp
