#include "src/ipc/ipc_connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

namespace libquillmar::ipc {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::error_code to_std(const boost::system::error_code& ec) { return std::error_code(ec.value(), std::system_category()); }

IpcError deadline_elapsed() { return IpcError::custom(ErrorKind::TimedOut, "deadline has elapsed"); }

}  // namespace

IpcConnection::IpcConnection(Socket socket) : socket_(std::move(socket)) {
  read_buffer_.reserve(IPC_BUFFER_CAPACITY);
  write_buffer_.reserve(IPC_BUFFER_CAPACITY);
}

std::expected<IpcConnection, IpcError> wrap_ipc_stream(const asio::any_io_executor& executor, int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos)
    co_return std::unexpected(IpcError::custom(ErrorKind::InvalidInput, "socket path contains a NUL byte"));
  if (path.size() >= sizeof(addr.sun_path))
    co_return std::unexpected(
        IpcError::custom(ErrorKind::InvalidInput, "socket path does not fit a Unix socket address: " + path));
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::unexpected(IpcError::from_errno(errno));
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    auto err = IpcError::from_errno(errno);
    ::close(fd);
    co_return std::unexpected(err);
  }
  auto wrapped = wrap_ipc_stream(executor, fd);
  if (!wrapped) co_return std::unexpected(wrapped.error());
  IpcConnection conn = std::move(*wrapped);
  if (rc != 0) {
    auto wait = conn.socket().async_wait(asio::socket_base::wait_write, use_tuple);
    if (ms_timeout == 0) {
      auto [ec] = co_await std::move(wait);
      if (ec) co_return std::unexpected(IpcError::from_os(to_std(ec)));
    } else {
      asio::steady_timer timer(executor, deadline);
      auto result = co_await (std::move(wait) || timer.async_wait(use_tuple));
      if (result.index() == 1) co_return std::unexpected(deadline_elapsed());
      auto [ec] = std::get<0>(result);
      if (ec) co_return std::unexpected(IpcError::from_os(to_std(ec)));
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
      co_return std::unexpected(IpcError::from_errno(errno));
    if (pending != 0) co_return std::unexpected(IpcError::from_errno(pending));
  }
  co_return std::move(conn);
}

}  // namespace libquillmar::ipc
