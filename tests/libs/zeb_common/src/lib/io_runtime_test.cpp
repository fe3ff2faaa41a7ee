/*
 * Checks an IoRuntime from build to shutdown with real worker threads. One test runs tasks, lets
 * one of them throw and then shuts the runtime down; the other makes a thread start fail halfway
 * through build. Workers are found by thread name, so each test uses a name of its own. Threads
 * start and end in their own time, which is why their number is awaited with eventually.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "libs/platform/error.hpp"
#include "libs/platform/thread.hpp"
#include "libs/zeb_common/src/lib/io_runtime.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/async_support.hpp"

namespace {

namespace async = zeb_common::async;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::threads_named;

TEST(IoRuntime, RunsWorkOnItsNamedThreadsAndSurvivesAFailedTask) {
  // Has to exist before the failing task runs, or its log line would not be kept.
  zeb_common::log::Capture capture;
  auto built = async::IoRuntime::build({"rt-named", 3, "test::runtime", {}});
  ASSERT_TRUE(built.has_value()) << built.error().message;
  auto& runtime = **built;
  EXPECT_EQ(runtime.thread_count(), 3u);
  EXPECT_TRUE(eventually([] { return threads_named("rt-named") == 3; }));

  ASSERT_TRUE(runtime.spawn([]() -> boost::asio::awaitable<void> {
    // The co_return below is not reached, but it makes the lambda a coroutine: the exception is
    // thrown when the task runs, not when the lambda is called.
    throw std::runtime_error("boom");
    co_return;
  }()));
  std::atomic<int> ran{0};
  std::atomic<bool> named{true};
  for (int i = 0; i < 20; ++i) {
    runtime.post(runtime.make_strand(), [&] {
      named = named && sys::current_thread_name() == "rt-named";
      ++ran;
    });
  }
  // Each task sets named before it raises ran, so named is settled once 20 is seen. The wait also
  // keeps these locals alive until the last task has used them.
  EXPECT_TRUE(eventually([&] { return ran.load() == 20; }));
  EXPECT_TRUE(named.load());
  EXPECT_TRUE(eventually([&] { return capture.contains("asynchronous task failed: boom"); }));

  runtime.shutdown();
  // Refused work must be both reported as false and never run.
  EXPECT_FALSE(runtime.post(runtime.make_strand(), [] { ADD_FAILURE() << "ran after shutdown"; }));
  EXPECT_FALSE(runtime.spawn([]() -> boost::asio::awaitable<void> { co_return; }()));
  // The runtime object still exists here, so it is shutdown that must end the threads, not the
  // destructor.
  EXPECT_TRUE(eventually([] { return threads_named("rt-named") == 0; }));
}

TEST(IoRuntime, AFailedThreadStartStopsTheWorkersAlreadyStarted) {
  int calls = 0;
  async::IoRuntime::Options options{"rt-partial", 4, "test::runtime", {}};
  // Starts real threads except on the third call, which fails as if the system had run out of
  // them.
  options.start_thread = [&](std::string name, std::function<void()> body) -> sys::Result<void> {
    if (++calls == 3) return sys::fail(sys::Error::from_errno(EAGAIN));
    return sys::spawn_thread(std::move(name), std::nullopt, std::move(body));
  };
  auto built = async::IoRuntime::build(std::move(options));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "Resource temporarily unavailable (os error 11)");
  // Four threads were asked for; after the third start fails, no fourth is tried.
  EXPECT_EQ(calls, 3);
  // The two workers that did start must not outlive the failed build.
  EXPECT_TRUE(eventually([] { return threads_named("rt-partial") == 0; }));
}

}  // namespace
