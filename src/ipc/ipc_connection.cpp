/*
 * Turns a Unix-domain descriptor into a connection that carries JSON messages as length-prefixed
 * frames, and finds the socket path to connect to. Connecting yields an IpcConnection that owns
 * the descriptor; ipc_send serializes a message and hands it to send_frame, while the ipc_next
 * functions take a payload from read_frame and parse it with read_ipc_message. System calls are
 * tried first and the coroutine suspends in wait_ready only when the socket would block. Received
 * bytes and the read flags live in the connection, so a read that timed out can be continued by
 * the next one.
 */
#include "src/ipc/ipc_connection.hpp"

#include "src/ipc/json_writer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "libs/platform/executable_path.hpp"
#include "libs/zeb_common/src/config/paths.hpp"

namespace libquillmar::ipc {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Completions deliver the error code as a value instead of throwing, which the race in wait_ready
// relies on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::error_code to_std(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

// Waits until the socket is ready in `direction`, or the deadline passes (false).
asio::awaitable<std::expected<bool, IpcError>> wait_ready(
    IpcConnection::Socket& socket, asio::socket_base::wait_type direction,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(direction, use_tuple);
    if (ec) co_return std::unexpected(IpcError::from_os(to_std(ec)));
    co_return true;
  }
  asio::steady_timer timer(socket.get_executor(), *deadline);
  // The first wait to finish cancels the other. Neither throws, so a failed socket wait also ends
  // the race and its error is picked up below; index 1 is the timer.
  auto result = co_await (socket.async_wait(direction, use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return false;
  auto [ec] = std::get<0>(result);
  if (ec) co_return std::unexpected(IpcError::from_os(to_std(ec)));
  co_return true;
}

}  // namespace

IpcError deadline_elapsed() { return IpcError::custom(ErrorKind::TimedOut, "deadline has elapsed"); }

// An absolute point lets several waits share one budget: with 1000 ms, a first wait of 300 ms
// leaves about 700 ms for the next.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t ms_timeout) {
  if (ms_timeout == 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_timeout);
}

IpcConnection::IpcConnection(Socket socket)
    : socket_(std::move(socket)),
      read_buffer_(zeb_common::bytes_codec::BytesMut::with_capacity(IPC_BUFFER_CAPACITY)),
      write_buffer_(zeb_common::bytes_codec::BytesMut::with_capacity(IPC_BUFFER_CAPACITY)) {}

std::expected<std::size_t, int> IpcConnection::read_some() {
  // A full buffer must get room first: a read into zero bytes returns 0, which read_frame would
  // take for the end of the stream. The request equals the present capacity, for example 8192 more
  // when 8192 are full.
  if (read_buffer_.spare_capacity() == 0)
    read_buffer_.reserve(read_buffer_.capacity() > 0 ? read_buffer_.capacity() : IPC_BUFFER_CAPACITY);
  auto room = read_buffer_.spare();
  for (;;) {
    ssize_t n = ::read(socket_.native_handle(), room.data(), room.size());
    if (n >= 0) {
      read_buffer_.commit(static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

asio::awaitable<std::expected<std::optional<zeb_common::bytes_codec::BytesMut>, IpcError>> IpcConnection::read_frame(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Frame = std::optional<zeb_common::bytes_codec::BytesMut>;
  for (;;) {
    // After a failure the next call reports the end of the stream once and clears the flag.
    if (errored_) {
      errored_ = false;
      co_return Frame{};
    }
    // readable_ means the buffer may still hold a whole frame. It stays set when a frame is
    // returned, because one read can bring several, and the next call then decodes without
    // touching the socket.
    if (readable_) {
      auto decoded = zeb_common::bytes_codec::length_prefix_decode(codec_, read_buffer_);
      if (!decoded) {
        errored_ = true;
        co_return std::unexpected(std::move(decoded).error());
      }
      if (*decoded) co_return std::move(*decoded);
      // With a header taken and no payload byte received, the buffer is empty but the codec has
      // left the Header state, so this still counts as a cut frame.
      if (eof_seen_) {
        // A frame begun (header taken or bytes left) but never finished.
        if (read_buffer_.empty() && codec_.state == zeb_common::bytes_codec::LengthPrefixCodec::State::Header)
          co_return Frame{};
        errored_ = true;
        co_return std::unexpected(IpcError::custom(ErrorKind::Other, "bytes remaining on stream"));
      }
      readable_ = false;
    }
    auto got = read_some();
    if (!got && (got.error() == EAGAIN || got.error() == EWOULDBLOCK)) {
      auto ready = co_await wait_ready(socket_, asio::socket_base::wait_read, deadline);
      if (!ready) {
        errored_ = true;
        co_return std::unexpected(ready.error());
      }
      // Unlike the failures around it, a passed deadline leaves errored_ unset, so the next call
      // goes on with the partial frame.
      if (!*ready) co_return std::unexpected(deadline_elapsed());
      continue;
    }
    if (!got) {
      errored_ = true;
      co_return std::unexpected(IpcError::from_errno(got.error()));
    }
    // The end of the stream still goes through the decoder once more, since that is where a clean
    // end is told from a cut frame.
    if (*got == 0) {
      if (eof_seen_) co_return Frame{};
      eof_seen_ = true;
    } else {
      eof_seen_ = false;
    }
    readable_ = true;
  }
}

asio::awaitable<std::expected<void, IpcError>> IpcConnection::send_frame(std::string_view payload, bool secret) {
  // The coroutine reaches `this` through the closure object, so the closure must outlive it; it
  // does, as a local that is awaited in place.
  auto flush = [this]() -> asio::awaitable<std::expected<void, IpcError>> {
    while (!write_buffer_.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
      // which by default ends the process. A short write is normal: if 60 of 100 bytes are taken,
      // the loop sends the other 40.
      ssize_t n = ::send(socket_.native_handle(), write_buffer_.data(), write_buffer_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        write_buffer_.advance(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0)
        co_return std::unexpected(IpcError::custom(ErrorKind::WriteZero, "failed to write frame to transport"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(IpcError::from_errno(errno));
      QM_CO_TRY_VOID(co_await wait_ready(socket_, asio::socket_base::wait_write, std::nullopt));
    }
    co_return std::expected<void, IpcError>{};
  };
  // Bytes are left here only by an earlier send that did not finish. A new frame is appended
  // behind them, which keeps the stream in order; from 8192 bytes on they are sent first to bound
  // the buffer.
  if (write_buffer_.size() >= IPC_BACKPRESSURE_BOUNDARY) {
    QM_CO_TRY_VOID(co_await flush());
  }
  // Runs on every way out, also when the coroutine is destroyed mid-send.
  struct WipeOnExit {
    zeb_common::bytes_codec::BytesMut* buffer;
    ~WipeOnExit() {
      if (buffer) buffer->wipe();
    }
  } wipe_frame{secret ? &write_buffer_ : nullptr};
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  // The wipe guard is already armed, so a secret payload is covered even when encoding fails.
  QM_CO_TRY_VOID(zeb_common::bytes_codec::length_prefix_encode(false, bytes, write_buffer_));
  co_return co_await flush();
}

// Takes over `fd` in every case: it is closed on failure and owned by the returned connection on
// success, so a caller must not close it.
std::expected<IpcConnection, IpcError> wrap_ipc_stream(const asio::any_io_executor& executor, int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    // errno is saved before close, which may overwrite it.
    auto err = IpcError::from_errno(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  IpcConnection::Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(IpcError::from_os(to_std(ec)));
  }
  return IpcConnection(std::move(socket));
}

asio::awaitable<std::expected<IpcConnection, IpcError>> ipc_connect_timeout(std::string path,
                                                                            std::uint64_t ms_timeout) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = deadline_after(ms_timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos)
    co_return std::unexpected(IpcError::custom(ErrorKind::InvalidInput, "socket path contains a NUL byte"));
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, 107 characters pass
  // and 108 are refused. The zeroed `addr` supplies the terminator.
  if (path.size() >= sizeof(addr.sun_path))
    co_return std::unexpected(
        IpcError::custom(ErrorKind::InvalidInput, "socket path does not fit a Unix socket address: " + path));
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::unexpected(IpcError::from_errno(errno));
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  // EINPROGRESS leaves the connect pending; other errors end the call at once, without using up
  // the deadline.
  if (rc != 0 && errno != EINPROGRESS) {
    auto err = IpcError::from_errno(errno);
    ::close(fd);
    co_return std::unexpected(err);
  }
  // From here the connection owns the descriptor, so the later error returns close it through its
  // destructor.
  QM_CO_TRY(auto wrapped, wrap_ipc_stream(executor, fd));
  IpcConnection conn = std::move(wrapped);
  if (rc != 0) {
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
    QM_CO_TRY(auto ready, co_await wait_ready(conn.socket(), asio::socket_base::wait_write, deadline));
    if (!ready) co_return std::unexpected(deadline_elapsed());
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
      co_return std::unexpected(IpcError::from_errno(errno));
    if (pending != 0) co_return std::unexpected(IpcError::from_errno(pending));
  }
  co_return std::move(conn);
}

}  // namespace libquillmar::ipc

namespace libquillmar::ipc {

namespace {

// Resolves links, so that two names of one executable compare equal. realpath allocates the result
// with malloc, hence the free.
sys::Result<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return sys::fail(sys::Error::from_errno(errno));
  return std::string(resolved.get());
}

}  // namespace

bool& use_user_main_ipc() {
  // Each thread has its own flag, so a coroutine resumed on another thread reads that thread's
  // value.
  thread_local bool on = false;
  return on;
}

std::expected<std::uint32_t, IpcError> user_main_ipc_uid(const UserMainIpcEnv& env) {
  std::string own_raw = QM_TRY(env.own_executable ? env.own_executable() : ::sys::executable_path());
  std::string own = QM_TRY(canonical_path(own_raw));
  const std::int32_t own_pid = env.own_pid.value_or(static_cast<std::int32_t>(::getpid()));

  std::vector<std::uint32_t> uids;
  {
    auto snapshot = env.procs.snapshot();
    for (const auto& p : snapshot) {
      if (p.pid == own_pid || p.args.size() < 2 || p.args[1] != "--server" || !p.exe_path) continue;
      auto exe = canonical_path(*p.exe_path);
      if (!exe || *exe != own) continue;
      // A matching process whose user cannot be read fails the whole lookup; skipping it could
      // make several candidates look like one.
      if (!p.uid) return std::unexpected(IpcError::custom(ErrorKind::Other, "Failed to read --server process uid"));
      uids.push_back(*p.uid);
    }
  }
  auto console = ::sys::console_owner_uid(env.console_path);
  std::sort(uids.begin(), uids.end());
  // Removes only adjacent duplicates, hence the sort. Two servers of user 1000 count as one
  // candidate.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.empty()) {
    if (console) return *console;
    return std::unexpected(IpcError::custom(ErrorKind::NotFound, "No --server process found for user main IPC"));
  }
  if (uids.size() == 1) return uids.front();
  // With candidates 1000 and 1001, console owner 1000 selects 1000, while owner 1002 or an unknown
  // owner is an error. A single candidate was returned above whoever owns the console.
  if (console && std::find(uids.begin(), uids.end(), *console) != uids.end()) return *console;
  return std::unexpected(IpcError::custom(ErrorKind::Other, "Multiple --server processes found for user main IPC"));
}

std::expected<std::string, IpcError> ipc_connect_path(std::string_view postfix, const UserMainIpcEnv& env) {
  if (::geteuid() == 0 && postfix.empty() && use_user_main_ipc()) {
    auto uid = QM_TRY(user_main_ipc_uid(env));
    return zeb_common::config::ipc_dir(uid, "") + "/ipc";
  }
  return zeb_common::config::ipc_path(postfix);
}

asio::awaitable<std::expected<IpcConnection, IpcError>> ipc_connect(std::uint64_t ms_timeout, std::string postfix) {
  UserMainIpcEnv env;
  // The path is looked up before the deadline starts, so `ms_timeout` covers the connecting alone.
  QM_CO_TRY(auto path, ipc_connect_path(postfix, env));
  co_return co_await ipc_connect_timeout(std::move(path), ms_timeout);
}

}  // namespace libquillmar::ipc

namespace libquillmar::ipc {

namespace {

asio::awaitable<std::expected<std::optional<Data>, IpcError>> next_message(
    IpcConnection& conn, std::optional<std::chrono::steady_clock::time_point> deadline, ReadReport& report) {
  QM_CO_TRY(auto frame, co_await conn.read_frame(deadline));
  // The end of the stream becomes an error here, so an empty optional is left to mean an
  // unreadable frame.
  if (!frame) co_return std::unexpected(IpcError::custom(ErrorKind::ConnectionReset, "reset by the peer"));
  co_return read_ipc_message(frame->view(), report);
}

// Arrays and objects nest at most 127 levels anywhere in a frame, values of
// members that are read only to be ignored included.
constexpr std::size_t MAX_NESTING = 127;

}  // namespace

std::optional<Data> read_ipc_message(std::string_view payload, ReadReport& report) {
  // One pass: the reader takes only UTF-8 (every byte outside strings is
  // ASCII syntax, every string is checked) and reports the deepest nesting,
  // skipped values included.
  auto message = data_from_json(payload, report);
  // The depth is known only after the parse has filled the report; 127 levels pass and 128 are
  // refused.
  if (!message || report.deepest_nesting > MAX_NESTING) return std::nullopt;  // the reason is not kept
  return std::move(*message);
}

std::optional<Data> read_ipc_message(std::string_view payload) {
  ReadReport report;
  return read_ipc_message(payload, report);
}

asio::awaitable<std::expected<void, IpcError>> ipc_send(IpcConnection& conn, const Data& message) {
  const bool secret = data_holds_secrets(message);
  std::string json = data_to_json(message);
  // The text exists twice, here and as a frame in the write buffer; send_frame wipes the frame,
  // this guard the string.
  struct WipeOnExit {
    std::string* text;
    ~WipeOnExit() {
      if (text) json::wipe_text(*text);
    }
  } wipe_json{secret ? &json : nullptr};
  // Awaited here rather than handed to the caller, because send_frame only views `json`, which
  // must live until the send ends.
  co_return co_await conn.send_frame(json, secret);
}

asio::awaitable<std::expected<std::optional<Data>, IpcError>> ipc_next(IpcConnection& conn, ReadReport& report) {
  const std::optional<std::chrono::steady_clock::time_point> no_deadline;
  co_return co_await next_message(conn, no_deadline, report);
}

asio::awaitable<std::expected<std::optional<Data>, IpcError>> ipc_next(IpcConnection& conn) {
  ReadReport report;
  co_return co_await ipc_next(conn, report);
}

asio::awaitable<std::expected<std::optional<Data>, IpcError>> ipc_next_timeout(IpcConnection& conn,
                                                                               std::uint64_t ms_timeout) {
  // A time-out of 0 means none.
  const auto deadline = deadline_after(ms_timeout);
  // Dropped on return; a caller that needs the count of defaulted fields has to use the ipc_next
  // that takes a report.
  ReadReport report;
  co_return co_await next_message(conn, deadline, report);
}

}  // namespace libquillmar::ipc
