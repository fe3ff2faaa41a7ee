// The manual main queue: work runs only when the test runs it, delayed work
// only once the fake clock has reached it, and a synchronous run from another
// thread waits for the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/platform/fake/manual_main_queue.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueue, NothingRunsUntilAskedAndThenInOrder) {
  sys::fake::ManualMainQueue queue;
  std::vector<int> order;
  queue.run_async([&] { order.push_back(1); });
  queue.run_after(10ms, [&] { order.push_back(3); });
  queue.run_async([&] {
    order.push_back(2);
    queue.run_async([&] { order.push_back(4); });  // queued for now: same pass
  });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(queue.pending(), 3u);
  EXPECT_EQ(queue.run_pending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  queue.advance(9ms);
  EXPECT_EQ(queue.run_pending(), 0u);
  queue.advance(1ms);
  EXPECT_EQ(queue.now(), 10ms);
  EXPECT_EQ(queue.run_pending(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(ManualMainQueue, RunSyncOnTheMainThreadIsImmediateElsewhereItWaits) {
  sys::fake::ManualMainQueue queue;
  EXPECT_TRUE(queue.is_main_thread());
  bool inline_ran = false;
  queue.run_sync([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran);

  std::atomic<bool> item_ran{false}, returned{false}, item_on_main{false};
  std::thread other([&] {
    EXPECT_FALSE(queue.is_main_thread());
    queue.run_sync([&] {
      item_on_main = queue.is_main_thread();
      item_ran = true;
    });
    returned = true;
  });
  while (queue.pending() == 0) std::this_thread::yield();
  EXPECT_FALSE(returned);
  EXPECT_EQ(queue.run_pending(), 1u);
  other.join();
  EXPECT_TRUE(item_ran);
  EXPECT_TRUE(item_on_main);
  EXPECT_TRUE(returned);
}

}  // namespace
