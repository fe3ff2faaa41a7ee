#pragma once
// One local IPC connection: a Unix-domain stream socket (non-blocking,
// close-on-exec) cut into length-prefixed frames, one JSON message per frame.
// Both ends of a channel use it alike.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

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

 private:
  friend struct ConnectionAccess;
  Socket socket_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;
  bool eof_seen_ = false;
  bool readable_ = false;
  bool errored_ = false;
};

// Wraps an accepted or connected descriptor (made non-blocking, close-on-exec).
std::expected<IpcConnection, IpcError> wrap_ipc_stream(const boost::asio::any_io_executor& executor, int fd);

// Connects to the socket at `path` within `ms_timeout` milliseconds (0: no limit).
boost::asio::awaitable<std::expected<IpcConnection, IpcError>> ipc_connect_timeout(std::string path,
                                                                                 std::uint64_t ms_timeout);

}  // namespace libquillmar::ipc
