/*
 * Exercises a watch channel, a semaphore, a mutex and an unbounded channel whose waits are
 * Boost.Asio operations awaited in coroutines. The test body usually builds a coroutine and has
 * run_task drive it on an io_context until it returns a result, while plain threads play the other
 * side. Deadlines are made by racing a wait against sleep_for with ||, where index 1 means that
 * the timer finished first. The recurring rule is that a cancelled or abandoned wait must not lose
 * a value or a permit.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/zeb_common/src/lib/async_channel.hpp"
#include "libs/zeb_common/src/lib/async_semaphore.hpp"
#include "libs/zeb_common/src/lib/async_watch.hpp"
#include "tests/support/async_support.hpp"

namespace {

namespace asio = boost::asio;
namespace async = zeb_common::async;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test_support::eventually;
using test_support::run_task;

// Makes the error code the first element of the awaited result instead of an exception, so tests
// can inspect a closed channel or semaphore directly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The timer's result is discarded, so a sleep cancelled by the other side of || ends quietly
// instead of throwing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

TEST(AsyncWatch, WaitersSeeTheNewestValueAndTheEndOfTheSenders) {
  asio::io_context io;
  auto [tx, rx] = async::watch_channel(0);
  EXPECT_FALSE(rx.has_changed());
  // Declared outside the coroutine so that it can be joined after the task has finished and its
  // frame is gone.
  std::thread sender;
  auto task = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    // Another thread sends while this task waits; two quick sends may fold into one.
    sender = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      tx.send(1);
      tx.send(2);
    });
    auto [ec] = co_await rx.async_changed(use_tuple);
    EXPECT_FALSE(ec);
    seen.push_back(rx.borrow_and_update());
    // If the first wake-up showed 1, a second wait brings 2. If it already showed 2, another wait
    // would hang, because no further value is sent at this point.
    if (seen.back() != 2) {
      auto [ec2] = co_await rx.async_changed(use_tuple);
      EXPECT_FALSE(ec2);
      seen.push_back(rx.borrow_and_update());
    }
    co_return seen;
  };
  const auto seen = run_task(io, task());
  sender.join();
  EXPECT_EQ(seen.back(), 2);
  EXPECT_FALSE(rx.has_changed());

  // A value sent before the last sender went away is still reported once;
  // then the wait fails with the channel's end.
  auto copy = rx;
  tx.send(3);
  { auto gone = std::move(tx); }
  // The sender was moved into a block-local variable and destroyed there, which closed the
  // channel. The value 3 is still pending, so the first wait succeeds and only the second reports
  // the end.
  auto after = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> results;
    auto [first] = co_await copy.async_changed(use_tuple);
    results.push_back(first ? first.message() : "changed:" + std::to_string(copy.borrow_and_update()));
    auto [second] = co_await copy.async_changed(use_tuple);
    results.push_back(second.message());
    co_return results;
  };
  EXPECT_EQ(run_task(io, after()), (std::vector<std::string>{"changed:3", "channel closed"}));
  EXPECT_TRUE(copy.is_closed());
}

TEST(AsyncWatch, ADeadlineCancelsTheWaitWithoutLosingLaterValues) {
  asio::io_context io;
  auto [tx, rx] = async::watch_channel(std::string("a"));
  auto task = [&]() -> asio::awaitable<std::size_t> {
    auto result = co_await (rx.async_changed(use_tuple) || sleep_for(30ms));
    co_return result.index();
  };
  EXPECT_EQ(run_task(io, task()), 1u);  // the deadline won
  // Cancelling the wait removes only the wait. The receiver stays subscribed, so the "b" sent next
  // still reaches it.
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_TRUE(tx.send("b"));
  auto next = [&]() -> asio::awaitable<std::string> {
    auto [ec] = co_await rx.async_changed(use_tuple);
    co_return ec ? ec.message() : rx.borrow_and_update();
  };
  EXPECT_EQ(run_task(io, next()), "b");
  // A new subscriber counts the current value as already seen, so "b" is not reported to it as a
  // change.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
}

TEST(AsyncSemaphore, PermitsGoToWaitersInArrivalOrder) {
  asio::io_context io;
  async::Semaphore gate(1);
  auto first = gate.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.try_acquire());
  std::vector<int> order;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    // The permit is a local of the coroutine and is held through the sleep. It returns when the
    // coroutine ends, which lets the next waiter in.
    auto [ec, permit] = co_await gate.async_acquire(use_tuple);
    EXPECT_FALSE(ec);
    order.push_back(id);
    co_await sleep_for(5ms);
  };
  for (int id : {1, 2, 3}) asio::co_spawn(io, waiter(id), asio::detached);
  // Long enough for all three coroutines to start and queue up while the first permit is still
  // held.
  io.run_for(20ms);
  EXPECT_EQ(gate.waiting(), 3u);
  first->release();
  EXPECT_FALSE(*first);
  // An io_context that has stopped must be restarted, or run() would return at once and the
  // waiters would not proceed.
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(gate.available_permits(), 1u);
  // Permits can be added beyond the initial count: the one that came back plus two makes three.
  gate.add_permits(2);
  EXPECT_EQ(gate.available_permits(), 3u);
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquiresButKeepsHeldPermits) {
  asio::io_context io;
  async::Semaphore gate(1);
  auto held = gate.try_acquire();
  std::string waited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, permit] = co_await gate.async_acquire(use_tuple);
        waited = ec.message();
        EXPECT_FALSE(permit);
      },
      asio::detached);
  io.run_for(10ms);
  // Closing completes the queued wait with an error and an empty permit. The permit taken earlier
  // is unaffected, and releasing it later still raises the available count to 1.
  gate.close();
  io.restart();
  io.run();
  EXPECT_EQ(waited, "semaphore closed");
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(gate.try_acquire());
  auto later = [&]() -> asio::awaitable<std::string> {
    auto [ec, permit] = co_await gate.async_acquire(use_tuple);
    co_return ec.message();
  };
  EXPECT_EQ(run_task(io, later()), "semaphore closed");
  EXPECT_TRUE(*held);
  held->release();
  EXPECT_EQ(gate.available_permits(), 1u);
}

TEST(AsyncSemaphore, ACancelledWaitTakesNoPermit) {
  asio::io_context io;
  async::Semaphore gate(1);
  auto held = gate.try_acquire();
  auto task = [&]() -> asio::awaitable<std::size_t> {
    auto result = co_await (gate.async_acquire(use_tuple) || sleep_for(20ms));
    co_return result.index();
  };
  EXPECT_EQ(run_task(io, task()), 1u);
  // The cancelled wait must leave the queue. If it stayed, the release below would hand the permit
  // to a waiter that is gone, and the available count would remain 0.
  EXPECT_EQ(gate.waiting(), 0u);
  held->release();
  EXPECT_EQ(gate.available_permits(), 1u);
}

TEST(AsyncSemaphore, APermitMovesToAnotherThreadAndAnUnrunHandlerReturnsIt) {
  async::Semaphore gate(1);
  asio::io_context io;
  auto [ec, permit] = run_task(io, gate.async_acquire(use_tuple));
  ASSERT_FALSE(ec);
  std::atomic<bool> released{false};
  // The permit moves into the thread and is released there. The flag is set before the release, so
  // a waiter that obtains the permit must read true; false would mean that it got in too early.
  std::thread holder([p = std::move(permit), &released]() mutable {
    std::this_thread::sleep_for(50ms);
    released = true;
    p.release();
  });
  auto next = [&]() -> asio::awaitable<bool> {
    auto [e, p] = co_await gate.async_acquire(use_tuple);
    co_return !e && released.load();
  };
  EXPECT_TRUE(run_task(io, next()));
  holder.join();

  // A permit handed to a waiter whose context never runs it comes back.
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  {
    asio::io_context lost;
    asio::co_spawn(
        lost, [&]() -> asio::awaitable<void> { co_await gate.async_acquire(use_tuple); }, asio::detached);
    // poll runs what is ready without blocking, which is enough to start the coroutine and queue
    // its acquire. Nothing runs this context afterwards.
    lost.poll();
    ASSERT_EQ(gate.waiting(), 1u);
    held->release();  // goes to that waiter, whose completion is destroyed unrun with `lost`
    // Still 0 because the permit already belongs to the waiter. It becomes available only when
    // destroying the context destroys the pending completion.
    EXPECT_EQ(gate.available_permits(), 0u);
  }
  EXPECT_EQ(gate.available_permits(), 1u);
}

TEST(AsyncMutex, ExcludesHoldersAcrossThreadsAndSuspensions) {
  asio::thread_pool pool(4);
  async::AsyncMutex mutex;
  int counter = 0;  // guarded by mutex
  std::atomic<int> inside{0}, most{0}, done{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto [ec, guard] = co_await mutex.async_lock(use_tuple);
      EXPECT_FALSE(ec);
      const int now = ++inside;
      most = std::max(most.load(), now);
      // The value is read before a suspension and written back after it. Without exclusion two
      // workers could both read 10 and both write 11, and the final count would fall short of 8 ×
      // 50 = 400.
      const int before = counter;
      auto executor = co_await asio::this_coro::executor;
      // Suspends while holding the lock and may resume on another pool thread, so ownership has to
      // follow the guard, not the thread.
      co_await asio::post(executor, asio::use_awaitable);
      counter = before + 1;
      --inside;
    }
    ++done;
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(pool, worker(), asio::detached);
  ASSERT_TRUE(eventually([&] { return done.load() == 8; }, 20s));
  pool.join();
  EXPECT_EQ(counter, 400);
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncChannel, DeliversInOrderEndsWithTheSendersAndDropsWhatNobodyReads) {
  asio::io_context io;
  auto [tx, rx] = async::unbounded_channel<std::unique_ptr<int>>();
  // The thread owns a copy of the sender and the outer one is destroyed right after, so the
  // channel ends when the producer's copy goes. The unique_ptr items show that values are moved
  // through, not copied.
  std::thread producer([tx = tx]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(std::make_unique<int>(i));
  });
  { auto gone = std::move(tx); }
  auto drain = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto [ec, item] = co_await rx.async_receive(use_tuple);
      EXPECT_FALSE(ec);
      // The end of the channel arrives as an empty item without an error, and only after the
      // queued values have been delivered.
      if (!item) break;
      got.push_back(**item);
    }
    co_return got;
  };
  const auto got = run_task(io, drain());
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);

  auto [tx2, rx2] = async::unbounded_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  EXPECT_TRUE(tx2.send(value));
  { auto gone = std::move(rx2); }
  EXPECT_EQ(value.use_count(), 1);  // the queued copy went with the receiver
  // A send without a receiver reports false and keeps no copy, which the unchanged use count
  // confirms.
  EXPECT_FALSE(tx2.send(value));
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(tx2.is_closed());
}

TEST(AsyncChannel, ACancelledReceiveLosesNoValue) {
  asio::io_context io;
  auto [tx, rx] = async::unbounded_channel<int>();
  auto first = [&]() -> asio::awaitable<std::size_t> {
    auto result = co_await (rx.async_receive(use_tuple) || sleep_for(20ms));
    co_return result.index();
  };
  EXPECT_EQ(run_task(io, first()), 1u);
  // If the cancelled receive were still registered, it could swallow this 5. The next receive must
  // get it instead, and exactly once.
  tx.send(5);
  auto second = [&]() -> asio::awaitable<int> {
    auto [ec, item] = co_await rx.async_receive(use_tuple);
    co_return ec || !item ? -1 : *item;
  };
  EXPECT_EQ(run_task(io, second()), 5);
  EXPECT_FALSE(rx.try_receive());
}

}  // namespace
