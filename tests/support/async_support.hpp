#pragma once
// Helpers for tests of asynchronous code: running a coroutine to its end,
// waiting for a condition another thread makes true, counting named threads.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace test_support {

// Runs a coroutine on an io_context on the calling thread until it ends; a
// task that does not end within the limit fails the test and aborts it, so a
// hang shows as a failure instead of a CTest time-out.
template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // use_future needs a default-constructible value: results such as
  // IoResult<MessageStream> travel inside an optional.
  constexpr bool wrap = !std::is_void_v<T> && !std::is_default_constructible_v<T>;
  auto future = [&] {
    if constexpr (wrap) {
      auto held = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(inner));
      };
      return boost::asio::co_spawn(io, held(std::move(task)), boost::asio::use_future);
    } else {
      return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    }
  }();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the task did not finish within " << limit.count() << " ms";
      std::fflush(nullptr);
      std::abort();
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  if constexpr (wrap) {
    return std::move(*future.get());
  } else {
    return future.get();
  }
}

// Polls until `done` holds (another thread is expected to make it so).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads of this process whose name is `name`.
inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace test_support
