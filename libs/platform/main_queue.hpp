#pragma once
// The process's main queue: a serial queue of work items that runs on one
// thread, the main thread. Desktop work that the system wants on the main
// thread (posting key events, display and event-tap set-up) is handed to it.
//
// macOS: is_main_thread is pthread_main_np() != 0; run_sync is
// dispatch_sync_f on dispatch_get_main_queue() (called directly when already
// on the main thread, where dispatch_sync would deadlock); run_async is
// dispatch_async_f on the main queue; run_after is dispatch_after_f with
// dispatch_time(DISPATCH_TIME_NOW, delay in nanoseconds). The queue is serviced
// by the main thread's run loop.
//
// Linux has no such queue: ThreadMainQueue is one of our own on a dedicated
// thread, which counts as the main thread. Work items run one at a time, in
// submission order; delayed items run once their deadline (monotonic clock)
// has passed, in deadline order and among equal deadlines in submission order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace sys {

class MainQueue {
 public:
  using Work = std::move_only_function<void()>;

  virtual ~MainQueue() = default;
  // True on the thread that services the queue.
  virtual bool is_main_thread() const = 0;
  // Runs the work on the main queue and returns when it has run; on the main
  // thread itself the work runs at once.
  virtual void run_sync(Work work) = 0;
  // Queues the work and returns at once.
  virtual void run_async(Work work) = 0;
  // Queues the work to run once the delay has passed; returns at once.
  virtual void run_after(std::chrono::nanoseconds delay, Work work) = 0;
};

// A main queue on a thread of its own, started by the constructor. The
// destructor stops the thread after the item that is running; items not yet
// run are dropped.
class ThreadMainQueue final : public MainQueue {
 public:
  ThreadMainQueue();
  ~ThreadMainQueue() override;
  ThreadMainQueue(const ThreadMainQueue&) = delete;
  ThreadMainQueue& operator=(const ThreadMainQueue&) = delete;

  bool is_main_thread() const override;
  void run_sync(Work work) override;
  void run_async(Work work) override;
  void run_after(std::chrono::nanoseconds delay, Work work) override;

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  void enqueue(Deadline due, Work work);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Keyed by (deadline, submission number): the order in which items run.
  std::map<std::pair<Deadline, std::uint64_t>, Work> items_;
  std::uint64_t next_number_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's main queue, created on first use (its thread is named
// "main-queue") and never destroyed.
MainQueue& main_queue();

}  // namespace sys
