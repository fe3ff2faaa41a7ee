#pragma once
// A single-threaded runtime for one background job, run to its end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace libquillmar::common {

// Runs `task` on a runtime of its own until every piece of work it started
// is done. A runtime that cannot be built ends the process.
template <class Task>
void run_on_own_runtime(Task task) {
  std::unique_ptr<boost::asio::io_context> io;
  try {
    io = std::make_unique<boost::asio::io_context>(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  boost::asio::co_spawn(*io, std::move(task), boost::asio::detached);
  io->run();
}

}  // namespace libquillmar::common
