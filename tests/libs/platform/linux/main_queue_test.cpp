// The main queue on a thread of its own: one thread, submission order,
// deadline order for delayed work, and synchronous runs from either side.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "libs/platform/main_queue.hpp"

namespace {

using namespace std::chrono_literals;

// Waits until everything queued before it has run.
void drain(sys::MainQueue& queue) {
  // Items run in submission order, so when this empty one has run, those queued before it have
  // finished. Delayed items that are not yet due are not waited for.
  queue.run_sync([] {});
}

TEST(ThreadMainQueue, RunsItemsInOrderOnItsOwnThread) {
  sys::ThreadMainQueue queue;
  EXPECT_FALSE(queue.is_main_thread());
  // Only the queue's thread writes these three vectors, and the test reads them only after drain
  // has returned, so they need no mutex.
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<bool> on_main;
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value because the loop has usually moved on by the time the item
    // runs.
    queue.run_async([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      on_main.push_back(queue.is_main_thread());
    });
  }
  drain(queue);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  for (bool b : on_main) EXPECT_TRUE(b);
}

TEST(ThreadMainQueue, DelayedItemsRunInDeadlineOrderAndNeverEarly) {
  sys::ThreadMainQueue queue;
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::latch done(1);
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration late_ran_after{};
  // The longest delay is submitted first, so plain submission order could not give the expected
  // result.
  queue.run_after(300ms, [&] {
    late_ran_after = std::chrono::steady_clock::now() - start;
    note("300ms");
    done.count_down();
  });
  queue.run_after(100ms, [&] { note("100ms"); });
  // A negative delay is already past due, so its deadline lies before that of the item queued
  // next, and "negative" comes ahead of "now".
  queue.run_after(-5ms, [&] { note("negative"); });
  queue.run_async([&] { note("now"); });
  // The 300ms item has the latest deadline and counts down after its note, so the list is complete
  // once the wait ends.
  done.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"negative", "now", "100ms", "300ms"}));
  EXPECT_GE(late_ran_after, 300ms);
}

TEST(ThreadMainQueue, RunSyncWaitsForTheItemAndRunsInlineOnTheMainThread) {
  sys::ThreadMainQueue queue;
  std::atomic<int> value{0};
  queue.run_async([&] {
    std::this_thread::sleep_for(20ms);
    value = 1;
  });
  // The sleep gives a wrong order time to show. In order, 1 * 10 + 2 gives 12; had this item
  // overtaken the first, it would have computed 0 * 10 + 2.
  queue.run_sync([&] { value = value * 10 + 2; });
  EXPECT_EQ(value, 12) << "returns after the item, which ran after the earlier one";

  // From inside an item: at once, not queued behind itself.
  std::vector<int> order;
  queue.run_sync([&] {
    order.push_back(1);
    // Waiting here for a queued item would block forever, since the thread that has to run it is
    // the one waiting.
    queue.run_sync([&] { order.push_back(2); });
    order.push_back(3);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadMainQueue, ItemsNotYetDueAreDroppedWithTheQueue) {
  // Declared outside the inner scope so that it outlives the queue and can be read after the
  // queue's destructor, which must not wait out the hour.
  std::atomic<bool> ran{false};
  {
    sys::ThreadMainQueue queue;
    queue.run_after(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(MainQueue, TheProcessQueueIsOneThread) {
  sys::MainQueue& queue = sys::main_queue();
  EXPECT_EQ(&queue, &sys::main_queue());
  EXPECT_FALSE(queue.is_main_thread());
  bool inside = false;
  queue.run_sync([&] { inside = queue.is_main_thread(); });
  EXPECT_TRUE(inside);
}

}  // namespace
