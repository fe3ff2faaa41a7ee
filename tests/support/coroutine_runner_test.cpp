// What callers of the coroutine runners rely on: which work runs beside the
// task, results and exceptions handed back, handlers posted from another
// thread, and a hang that ends the process instead of the test run.
#include "tests/support/coroutine_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace asio = boost::asio;
using test_support::run_until_done;
using test_support::run_until_idle;

namespace {

asio::awaitable<void> wait_then_set(std::chrono::milliseconds delay, bool* flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  *flag = true;
}

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<std::unique_ptr<std::string>> moved_only() { co_return std::make_unique<std::string>("kept"); }

asio::awaitable<int> thrown() {
  throw std::runtime_error("from the task");
  co_return 0;
}

TEST(CoroutineRunner, UntilIdleFinishesWorkBesideTheTaskUntilDoneLeavesItQueued) {
  asio::io_context io;
  bool beside = false;
  asio::co_spawn(io, wait_then_set(std::chrono::milliseconds(30), &beside), asio::detached);
  EXPECT_EQ(run_until_done(io, answer()), 42);
  EXPECT_FALSE(beside);
  EXPECT_EQ(run_until_idle(io, answer()), 42);
  EXPECT_TRUE(beside);
}

TEST(CoroutineRunner, ResultsAndExceptionsComeBack) {
  asio::io_context io;
  EXPECT_EQ(*run_until_idle(io, moved_only()), "kept");
  EXPECT_EQ(*run_until_done(io, moved_only()), "kept");
  bool set = false;
  run_until_done(io, wait_then_set(std::chrono::milliseconds(1), &set));
  EXPECT_TRUE(set);
  EXPECT_THROW(run_until_idle(io, thrown()), std::runtime_error);
  EXPECT_THROW(run_until_done(io, thrown()), std::runtime_error);
}

// Starts a timer coroutine beside itself on its own context and returns at once.
asio::awaitable<int> spawn_beside(bool* flag) {
  asio::co_spawn(co_await asio::this_coro::executor, wait_then_set(std::chrono::milliseconds(30), flag),
                 asio::detached);
  co_return 7;
}

TEST(CoroutineRunner, OnAContextOfItsOwnWorkBesideTheTaskEndsToo) {
  bool beside = false;
  EXPECT_EQ(run_until_idle(spawn_beside(&beside)), 7);
  EXPECT_TRUE(beside);
  EXPECT_EQ(*run_until_idle(moved_only()), "kept");
  EXPECT_THROW(run_until_idle(thrown()), std::runtime_error);
}

// Hands in 5 from another thread after 50 ms; meanwhile nothing runs on the
// context, as when a task waits for a runtime of other threads.
asio::awaitable<int> handed_in_later(asio::io_context& io, std::thread& poster) {
  auto initiation = [&io, &poster](auto handler) {
    poster = std::thread([&io, h = std::move(handler)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asio::post(io, [h = std::move(h)]() mutable { std::move(h)(5); });
    });
  };
  const int got =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(initiation, asio::use_awaitable);
  co_return got;
}

TEST(CoroutineRunner, UntilDoneWaitsForAHandlerAnotherThreadPosts) {
  asio::io_context io;
  std::thread poster;
  EXPECT_EQ(run_until_done(io, handed_in_later(io, poster)), 5);
  poster.join();
}

TEST(CoroutineRunnerDeath, UntilDoneEndsTheProcessWhenTheTaskHangs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        bool never = false;
        run_until_done(io, wait_then_set(std::chrono::hours(1), &never), std::chrono::milliseconds(50));
      },
      "did not finish within its time limit");
}

}  // namespace
