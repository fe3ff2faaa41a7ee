#pragma once
// A multi-threaded asynchronous runtime: one io_context run by a number of
// named worker threads until shutdown. Work is posted or spawned through it
// so that nothing reaches the context once its shutdown has begun; a task
// spawned here gets a strand of its own, so its operations never run
// concurrently with each other.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "libs/platform/error.hpp"

namespace zeb_common::async {

class IoRuntime {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Strand = boost::asio::strand<Executor>;
  // Starts one detached worker thread; the system's reason on failure.
  using ThreadStarter = std::function<sys::Result<void>(std::string name, std::function<void()> body)>;

  struct Options {
    std::string thread_name;
    std::size_t threads = 1;     // 0 counts as 1
    std::string log_target;      // where failed tasks are logged
    ThreadStarter start_thread;  // empty: sys::spawn_thread with the process's stack size
  };

  // All workers started, or the first failure (workers already started are
  // stopped again).
  static sys::Result<std::unique_ptr<IoRuntime>> build(Options options);

  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;
  ~IoRuntime();

  Executor executor() const noexcept;
  Strand make_strand() const;
  std::size_t thread_count() const noexcept { return threads_; }

  // Runs `f` on `executor` (one of this runtime's). False, with `f`
  // destroyed unrun, once shutdown has begun.
  template <class Ex, class F>
  bool post(const Ex& executor, F&& f) {
    std::shared_lock lock(accepting_mutex_);
    if (!accepting_) return false;
    boost::asio::post(executor, std::forward<F>(f));
    return true;
  }
  // Starts a detached task on a strand of its own; an exception that ends it
  // is logged. False once shutdown has begun.
  bool spawn(boost::asio::awaitable<void> task);
  // The same on a strand of the caller's (events that must start in order).
  bool spawn_on(const Strand& strand, boost::asio::awaitable<void> task);

  // Stops the workers and waits until they have left the context; the work
  // never run is destroyed with the runtime. Idempotent; never call it from
  // a worker.
  void shutdown();

 private:
  struct Core;
  IoRuntime(std::shared_ptr<Core> core, std::size_t threads, std::string log_target);

  std::shared_ptr<Core> core_;
  std::size_t threads_;
  std::string log_target_;
  mutable std::shared_mutex accepting_mutex_;
  bool accepting_ = true;
};

}  // namespace zeb_common::async
