#pragma once
// Test stand-in for the main queue: nothing runs until the test says so. The
// thread that creates it is the main thread; time is a fake clock that only
// advance() moves. run_sync from another thread waits until the test runs the
// pending work.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "libs/platform/main_queue.hpp"

namespace sys::fake {

class ManualMainQueue final : public MainQueue {
 public:
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void run_sync(Work work) override {
    if (is_main_thread()) {
      work();
      return;
    }
    std::unique_lock lock(mutex_);
    std::uint64_t number = next_number_++;
    items_.emplace(std::pair(now_, number), std::move(work));
    waiting_.insert(number);
    ran_.wait(lock, [&] { return !waiting_.contains(number); });
  }
  void run_async(Work work) override {
    std::lock_guard lock(mutex_);
    items_.emplace(std::pair(now_, next_number_++), std::move(work));
  }
  void run_after(std::chrono::nanoseconds delay, Work work) override {
    std::lock_guard lock(mutex_);
    items_.emplace(std::pair(now_ + std::max(delay, std::chrono::nanoseconds::zero()), next_number_++),
                   std::move(work));
  }

  // Runs every item that is due at the fake time, in queue order, including
  // those that the items themselves queue for now; the number run.
  std::size_t run_pending() {
    std::size_t count = 0;
    for (;;) {
      std::optional<Work> work;
      std::uint64_t number = 0;
      {
        std::lock_guard lock(mutex_);
        auto first = items_.begin();
        if (first == items_.end() || first->first.first > now_) return count;
        number = first->first.second;
        work.emplace(std::move(first->second));
        items_.erase(first);
      }
      (*work)();
      work.reset();
      ++count;
      bool was_sync = false;
      {
        std::lock_guard lock(mutex_);
        was_sync = waiting_.erase(number) != 0;
      }
      if (was_sync) ran_.notify_all();
    }
  }

  // Moves the fake clock; runs nothing.
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::chrono::nanoseconds now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Items queued and not yet run, due or not.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::thread::id main_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable ran_;
  std::chrono::nanoseconds now_{0};
  std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, Work> items_;
  std::set<std::uint64_t> waiting_;  // run_sync items whose caller waits
  std::uint64_t next_number_ = 0;
};

}  // namespace sys::fake
