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

#include <functional>
#include <system_error>

#include "libs/platform/peer_cred.hpp"
#include "libs/platform/proc_table.hpp"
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

  // Writes one frame holding `payload`, completely. With `secret`, the
  // buffered frame is wiped when the send ends, sent or not; after a failed
  // send (the connection is broken then) its unsent rest is dropped with it.
  boost::asio::awaitable<std::expected<void, IpcError>> send_frame(std::string_view payload, bool secret = false);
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

namespace libquillmar::ipc {

// USE_USER_MAIN_IPC of the calling thread: when on, root's connects with the
// empty postfix go to the console user's main endpoint. Nothing here sets it.
bool& use_user_main_ipc();

// What the user lookup of the redirect reads; the defaults are the real system.
struct UserMainIpcEnv {
  ::sys::ProcTable procs;
  std::function<sys::Result<std::string>()> own_executable;  // /proc/self/exe when empty
  std::optional<std::int32_t> own_pid;                       // getpid() when empty
  std::string console_path = ::sys::DEFAULT_CONSOLE_PATH;
};

// The user whose "--server" process of this same executable owns the main
// endpoint; the console owner decides between several.
std::expected<std::uint32_t, IpcError> user_main_ipc_uid(const UserMainIpcEnv& env);

// The socket path ipc_connect uses for `postfix` (the redirect included).
std::expected<std::string, IpcError> ipc_connect_path(std::string_view postfix, const UserMainIpcEnv& env);

// Connects to the endpoint of `postfix` within `ms_timeout` milliseconds.
boost::asio::awaitable<std::expected<IpcConnection, IpcError>> ipc_connect(std::uint64_t ms_timeout,
                                                                           std::string postfix);

}  // namespace libquillmar::ipc

#include "src/ipc/data.hpp"

namespace libquillmar::ipc {

// Sends one message as one frame of compact JSON.
boost::asio::awaitable<std::expected<void, IpcError>> ipc_send(IpcConnection& conn, const Data& message);
// The next message; none for a frame that is not a readable message (it is
// consumed, the connection stays usable); "reset by the peer" at the end of
// the stream, "bytes remaining on stream" when it ends inside a frame.
boost::asio::awaitable<std::expected<std::optional<Data>, IpcError>> ipc_next(IpcConnection& conn);
// As ipc_next, with what the read of the message noticed (fields of a pushed
// configuration that fell back to their empty value).
boost::asio::awaitable<std::expected<std::optional<Data>, IpcError>> ipc_next(IpcConnection& conn, ReadReport& report);
// As ipc_next, or "deadline has elapsed" when `ms_timeout` passes first.
boost::asio::awaitable<std::expected<std::optional<Data>, IpcError>> ipc_next_timeout(IpcConnection& conn,
                                                                                      std::uint64_t ms_timeout);
// The message a frame's payload holds, by the top-level reading rules; none
// when it is not UTF-8 or not a readable message. One pass over the payload.
std::optional<Data> read_ipc_message(std::string_view payload);
std::optional<Data> read_ipc_message(std::string_view payload, ReadReport& report);

}  // namespace libquillmar::ipc
