/*
 * Runs queued work on one dedicated thread, ordered by due time and then by arrival. Callers add
 * items under mutex_ and signal wake_; the thread takes the earliest item, sleeps until it is due
 * and runs it with the mutex released. Synchronous callers block until their item has run or been
 * dropped.
 */
#include "libs/platform/main_queue.hpp"

#include <pthread.h>

#include <optional>

namespace sys {

namespace {

// Wakes a run_sync caller when its item has run, or has been dropped by a
// stopping queue, so the caller never waits for ever.
class SyncDone {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };

  explicit SyncDone(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Moving leaves the source's pointer null, so only the final holder signals when destroyed.
  SyncDone(SyncDone&& o) noexcept = default;
  SyncDone& operator=(SyncDone&&) = delete;
  ~SyncDone() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->done = true;
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// The thread may enter run() at once, so the members it uses must be constructed before thread_.
ThreadMainQueue::ThreadMainQueue() : thread_([this] { run(); }) {}

ThreadMainQueue::~ThreadMainQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Work already running finishes first. Joining also means the queue must not be destroyed from
  // its own thread.
  thread_.join();
  // Dropped here, outside the lock: a dropped run_sync item wakes its caller.
  items_.clear();
}

bool ThreadMainQueue::is_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadMainQueue::enqueue(Deadline due, Work work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The running number keeps keys unique and items with equal due times in arrival order.
    items_.emplace(std::pair(due, next_number_++), std::move(work));
  }
  wake_.notify_all();
}

void ThreadMainQueue::run_sync(Work work) {
  // Waiting here for the queue's own thread would deadlock, so the work runs directly.
  if (is_main_thread()) {
    work();
    return;
  }
  auto state = std::make_shared<SyncDone::State>();
  // The signal comes from destroying this closure, so it fires after the work has run and also
  // when enqueue refuses the item.
  enqueue(std::chrono::steady_clock::now(), [work = std::move(work), done = SyncDone(state)]() mutable { work(); });
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done; });
}

void ThreadMainQueue::run_async(Work work) { enqueue(std::chrono::steady_clock::now(), std::move(work)); }

void ThreadMainQueue::run_after(std::chrono::nanoseconds delay, Work work) {
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  auto now = std::chrono::steady_clock::now();
  // A delay beyond the clock's range waits for ever rather than overflowing.
  Deadline due =
      delay >= Deadline::max() - now ? Deadline::max() : now + std::chrono::duration_cast<Deadline::duration>(delay);
  enqueue(due, std::move(work));
}

void ThreadMainQueue::run() {
  pthread_setname_np(pthread_self(), "main-queue");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (items_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = items_.begin();
    Deadline due = first->first.first;
    if (due > std::chrono::steady_clock::now()) {
      // A new item also ends this wait, and the loop then looks again for the earliest one.
      wake_.wait_until(lock, due);
      continue;
    }
    // Moved out and erased before unlocking, so the work can queue more items without deadlock.
    std::optional<Work> work(std::move(first->second));
    items_.erase(first);
    lock.unlock();
    (*work)();
    // Destroyed while unlocked: this wakes a run_sync caller, and destructors of captured objects
    // may use the queue.
    work.reset();
    lock.lock();
  }
}

MainQueue& main_queue() {
  static ThreadMainQueue* queue = new ThreadMainQueue();
  return *queue;
}

}  // namespace sys
