#pragma once
// Running one coroutine to its end on an io_context of the calling thread, for
// tests and benchmarks (no test framework needed). Either until the context
// has no work left, or only until the task itself ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace test_support {

namespace runner_detail {

template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;
};

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, Outcome<T>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->value.emplace(true);
  } else {
    out->value.emplace(co_await std::move(task));
  }
}

template <class T>
void spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task, Outcome<T>& out) {
  auto kept = keep_result(std::move(task), &out);
  boost::asio::co_spawn(io, std::move(kept), [&out](std::exception_ptr e) {
    out.error = e;
    out.done = true;
  });
}

[[noreturn]] inline void give_up(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(nullptr);
  std::abort();
}

template <class T>
T result_of(Outcome<T>& out) {
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

}  // namespace runner_detail

// Runs `task` until the context has no work left, so that coroutines spawned
// beside it (a server side and its checks) end as well; returns its result.
template <class T>
T run_until_idle(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  runner_detail::Outcome<T> out;
  runner_detail::spawn(io, std::move(task), out);
  io.restart();
  io.run();
  if (!out.done) runner_detail::give_up("the context stopped before the task ended");
  return runner_detail::result_of(out);
}

// The same on a single-threaded context of its own, made for this one call.
template <class T>
T run_until_idle(boost::asio::awaitable<T> task) {
  boost::asio::io_context io(1);
  return run_until_idle(io, std::move(task));
}

// Called when run_until_done gives up; it must not return.
using OnTimeOut = void (*)(std::chrono::milliseconds limit);

[[noreturn]] inline void abort_on_time_out(std::chrono::milliseconds) {
  runner_detail::give_up("the task did not finish within its time limit");
}

// Runs `task` only until it ends and returns its result; other work stays
// queued for the next run. Handlers that other threads post meanwhile are
// waited for. A task that has not ended within `limit` calls `on_time_out`
// (by default: a message and abort), so a hang shows as a failure.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                 std::chrono::milliseconds limit = std::chrono::seconds(20),
                 OnTimeOut on_time_out = abort_on_time_out) {
  runner_detail::Outcome<T> out;
  runner_detail::spawn(io, std::move(task), out);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  // The spawned task holds the context's work, so run_one_for waits for
  // handlers that other threads post instead of returning at once.
  while (!out.done) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) {
      on_time_out(limit);
      std::abort();
    }
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
  }
  return runner_detail::result_of(out);
}

}  // namespace test_support
