#pragma once
// Helpers for tests of asynchronous code: running a coroutine to its end,
// waiting for a condition another thread makes true, counting named threads.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/coroutine_runner.hpp"

namespace test_support {

// Runs a coroutine on an io_context on the calling thread until it ends; a
// task that does not end within the limit fails the test and aborts it, so a
// hang shows as a failure instead of a CTest time-out.
template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return run_until_done(io, std::move(task), limit, [](std::chrono::milliseconds over) {
    ADD_FAILURE() << "the task did not finish within " << over.count() << " ms";
    std::fflush(nullptr);
    std::abort();
  });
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
