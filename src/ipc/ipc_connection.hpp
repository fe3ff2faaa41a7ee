#pragma once
// One local IPC connection: a Unix-domain stream socket (non-blocking,
// close-on-exec) cut into length-prefixed frames, one JSON message per frame.
// Both ends of a channel use it alike.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"
#include "libs/zeb_common/src/bytes_codec/codec.hpp"
#include "src/ipc/ipc_error.hpp"

namespace libquillmar::ipc {

inline constexpr std::size_t IPC_BUFFER_CAPACITY = 8192;
inline constexpr std::size_t IPC_BACKPRESSURE_BOUNDARY = 8192;

class IpcConnection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  explicit IpcConnection(Socket socket);
  IpcConnection(IpcConnection&&) noexcept = default;
  IpcConnection& operator=(IpcConnection&&) noexcept = default;

  // The descriptor, for peer-credential queries; the connection keeps owning it.
  int native_handle() { return socket_.native_handle(); }
  Socket& socket() { return socket_; }

  // Writes one frame holding `payload`, completely.
  boost::asio::awaitable<std::expected<void, IpcError>> send_frame(std::string_view payload);
  // The payload of the next frame; nothing at the end of the stream. With a
  // deadline, "deadline has elapsed" once it passes; bytes already received
  // stay for the next read.
  boost::asio::awaitable<std::expected<std::optional<zeb_common::bytes_codec::BytesMut>, IpcError>> read_frame(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  // One non-blocking read into the buffer: bytes read, 0 at the end, or EAGAIN.
  std::expected<std::size_t, int> read_some();

  Socket socket_;
  zeb_common::bytes_codec::LengthPrefixCodec codec_;
  zeb_common::bytes_codec::BytesMut read_buffer_;
  zeb_common::bytes_codec::BytesMut write_buffer_;
  bool eof_seen_ = false;
  bool readable_ = false;
  bool errored_ = false;
};

// "deadline has elapsed".
IpcError deadline_elapsed();
// The deadline `ms_timeout` milliseconds from now; none for 0.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t ms_timeout);

// Wraps an accepted or connected descriptor (made non-blocking, close-on-exec).
std::expected<IpcConnection, IpcError> wrap_ipc_stream(const boost::asio::any_io_executor& executor, int fd);

// Connects to the socket at `path` within `ms_timeout` milliseconds (0: no limit).
boost::asio::awaitable<std::expected<IpcConnection, IpcError>> ipc_connect_timeout(std::string path,
                                                                                 std::uint64_t ms_timeout);

}  // namespace libquillmar::ipc
