#pragma once
// Small helpers for the coroutines of this component: the completion token
// that turns errors into values, a cancellable sleep for deadlines with `||`,
// and the error of an operation abandoned by its caller.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "libs/zeb_common/src/lib/io_error.hpp"

namespace zeb_common::webrtc {

namespace asio = boost::asio;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Returns after `ms` milliseconds, or early when cancelled.
inline asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(use_tuple);
}

// The caller stopped waiting (a deadline, a cancellation): Interrupted
// "operation aborted". Nothing was consumed or changed.
inline IoError aborted_error() { return IoError(IoErrorKind::Interrupted, "operation aborted"); }
inline bool is_aborted(const IoError& e) { return e.kind == IoErrorKind::Interrupted; }

// Whether the calling coroutine was asked to stop.
inline asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace zeb_common::webrtc
