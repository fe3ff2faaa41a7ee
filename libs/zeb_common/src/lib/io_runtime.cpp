/*
 * Runs one io_context on a set of worker threads and stops it in order. build starts the workers
 * one by one, and each stays in run() until shutdown stops the context. The threads are not
 * joined; shutdown instead waits for the running count in Core to reach zero, after which the
 * destructor may destroy the context. spawn_on and shutdown share accepting_mutex_, so no task is
 * handed over once stopping has begun.
 */
#include "libs/zeb_common/src/lib/io_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "libs/platform/thread.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace zeb_common::async {

// Held by the runtime and by each worker body, so the mutex a worker still has to unlock after its
// last notify outlives the runtime.
struct IoRuntime::Core {
  std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>();
  Executor executor = io->get_executor();
  std::optional<boost::asio::executor_work_guard<Executor>> work{executor};
  std::mutex mutex;
  std::condition_variable left;
  std::size_t running = 0;
};

namespace {

void log_task_failure(const std::string& target, const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(target, "asynchronous task failed: {}", ex.what());
  } catch (...) {
    log::error(target, "asynchronous task failed: unknown exception");
  }
}

}  // namespace

IoRuntime::IoRuntime(std::shared_ptr<Core> core, std::size_t threads, std::string log_target)
    : core_(std::move(core)), threads_(threads), log_target_(std::move(log_target)) {}

sys::Result<std::unique_ptr<IoRuntime>> IoRuntime::build(Options options) {
  std::shared_ptr<Core> core;
  try {
    core = std::make_shared<Core>();
  } catch (const std::exception& e) {
    return sys::fail(sys::ErrorKind::OutOfMemory, e.what());
  }
  const std::size_t threads = options.threads == 0 ? 1 : options.threads;
  ThreadStarter start = options.start_thread;
  if (!start) {
    start = [](std::string name, std::function<void()> body) {
      return sys::spawn_thread(std::move(name), std::nullopt, std::move(body));
    };
  }
  std::unique_ptr<IoRuntime> runtime(new IoRuntime(core, 0, options.log_target));
  for (std::size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(core->mutex);
      // Counted before the thread starts, so a shutdown after a later failure also waits for
      // workers that have not reached run() yet.
      ++core->running;
    }
    auto body = [core, target = options.log_target] {
      // An exception thrown by a handler leaves run() without stopping the context, so the worker
      // logs it and goes in again.
      for (;;) {
        try {
          core->io->run();
          break;
        } catch (...) {
          log_task_failure(target, std::current_exception());
        }
      }
      std::lock_guard lock(core->mutex);
      --core->running;
      core->left.notify_all();
    };
    auto started = start(options.thread_name, std::move(body));
    if (!started) {
      {
        std::lock_guard lock(core->mutex);
        // The body never ran to lower the count itself; left as it was, the shutdown below would
        // wait forever.
        --core->running;
      }
      runtime->shutdown();
      return std::unexpected(started.error());
    }
    ++runtime->threads_;
  }
  return runtime;
}

IoRuntime::~IoRuntime() {
  shutdown();
  // Destroys the handlers never run, on this thread.
  core_->io.reset();
}

IoRuntime::Executor IoRuntime::executor() const noexcept { return core_->executor; }

IoRuntime::Strand IoRuntime::make_strand() const { return boost::asio::make_strand(executor()); }

bool IoRuntime::spawn(boost::asio::awaitable<void> task) { return spawn_on(make_strand(), std::move(task)); }

bool IoRuntime::spawn_on(const Strand& strand, boost::asio::awaitable<void> task) {
  std::shared_lock lock(accepting_mutex_);
  if (!accepting_) return false;
  boost::asio::co_spawn(strand, std::move(task), [target = log_target_](std::exception_ptr e) {
    if (e) log_task_failure(target, e);
  });
  return true;
}

void IoRuntime::shutdown() {
  {
    std::unique_lock lock(accepting_mutex_);
    // A second caller returns here at once, without waiting for the workers.
    if (!accepting_) return;
    accepting_ = false;
  }
  core_->work.reset();
  core_->io->stop();
  {
    std::unique_lock lock(core_->mutex);
    core_->left.wait(lock, [&] { return core_->running == 0; });
  }
}

}  // namespace zeb_common::async
