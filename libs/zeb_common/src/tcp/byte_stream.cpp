/*
 * Moves bytes over a non-blocking TCP socket by trying the system call first and suspending only
 * when it would block. A wait ends in readiness, an error or an elapsed deadline, and readiness
 * merely leads to another try, since it does not promise that the call succeeds. The deadline
 * helpers give the layers above one recognisable error for a limit set by the caller.
 */
#include "libs/zeb_common/src/tcp/byte_stream.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <variant>

namespace zeb_common::tcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Errors arrive as values. In a race this matters: `||` waits for the first operation that
// succeeds, so a socket wait that threw would leave the coroutine waiting for the timer.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

IoError from_asio(const boost::system::error_code& ec) {
  return IoError::from_os(std::error_code(ec.value(), std::system_category()));
}

}  // namespace

IoError deadline_elapsed() { return IoError(IoErrorKind::TimedOut, "deadline has elapsed"); }

bool is_deadline_elapsed(const IoError& error) noexcept {
  // The message text is part of the test, so it must stay the same as in deadline_elapsed().
  return error.kind == IoErrorKind::TimedOut && !error.os && error.message == "deadline has elapsed";
}

std::optional<Deadline> deadline_after(std::uint64_t ms) {
  const Deadline now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now).count();
  // Refusing here keeps the sum below from overflowing. On a clock that counts nanoseconds, 10^13
  // ms would be 10^19 ticks, beyond the signed 64-bit limit of about 9.2 * 10^18, so the result is
  // none.
  if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::milliseconds(ms);
}

asio::awaitable<IoResult<bool>> wait_ready(asio::ip::tcp::socket& socket, asio::socket_base::wait_type direction,
                                           std::optional<Deadline> deadline) {
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(direction, use_tuple);
    if (ec) co_return std::unexpected(from_asio(ec));
    co_return true;
  }
  // A deadline already passed wins even over a ready socket, which is why the callers try their
  // system call before they wait.
  if (*deadline <= std::chrono::steady_clock::now()) co_return false;
  asio::steady_timer timer(socket.get_executor(), *deadline);
  auto result = co_await (socket.async_wait(direction, use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 1) co_return false;
  auto [ec] = std::get<0>(result);
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return true;
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::read_some(std::span<std::uint8_t> into,
                                                                std::optional<Deadline> deadline) {
  for (;;) {
    // An empty `into` would make recv return 0, which reads as the end of the stream.
    const ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), 0);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(IoError::from_errno(err));
    QM_CO_TRY(const bool ready, co_await wait_ready(socket_, asio::socket_base::wait_read, deadline));
    if (!ready) co_return std::unexpected(deadline_elapsed());
  }
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::write_some(std::span<const std::uint8_t> bytes,
                                                                 std::optional<Deadline> deadline) {
  for (;;) {
    const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(IoError::from_errno(err));
    QM_CO_TRY(const bool ready, co_await wait_ready(socket_, asio::socket_base::wait_write, deadline));
    // None of this call's bytes have been sent at this point, so the caller can offer the same
    // ones again.
    if (!ready) co_return std::unexpected(deadline_elapsed());
  }
}

}  // namespace zeb_common::tcp
