// Switches from a thread other than the main one while reconfiguration
// callbacks, monitor ticks and deferred shutdowns run on a real main-queue
// thread: none of them may wait for another for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "libs/platform/fake/fake_display_services.hpp"
#include "libs/platform/fake/fake_event_taps.hpp"
#include "src/platform/privacy_mode_core/privacy_mode_core.hpp"
#include "src/platform/privacy_mode_core/system_log_sink.hpp"

namespace {

namespace pmc = libquillmar::platform::privacy_mode_core;
using sys::fake::FakeDisplayServices;

// Ends the test program when the work has not finished in time: a deadlock
// fails the run instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: no progress for %lld s, a switch is deadlocked\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(EXIT_FAILURE);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(MainThreadRace, SwitchFromAnotherThreadNeverWaitsOnTheMainQueueCallbacks) {
  constexpr int ROUNDS = 300;
  auto queue = std::make_unique<sys::ThreadMainQueue>();
  auto displays = std::make_shared<FakeDisplayServices>();
  auto taps = std::make_shared<sys::fake::FakeEventTaps>(queue.get());
  displays->add_display(FakeDisplayServices::make_display(1, FakeDisplayServices::uuid_of(1), 64));
  displays->add_display(FakeDisplayServices::make_display(2, FakeDisplayServices::uuid_of(2), 64));
  pmc::PrivacyModeCore core({queue.get(), displays, taps,
                             std::make_shared<pmc::LoggerSystemLog>(std::string(pmc::LOG_TARGET)),
                             &sys::absolute_time_now});

  Watchdog watchdog(std::chrono::seconds(30));
  std::atomic<bool> stop{false};
  // The system's side: reconfiguration events delivered on the main thread.
  // Display 3 is not online: its arrival has no UUID and ends privacy mode
  // through the deferred shutdown.
  std::thread system([&] {
    const std::uint32_t events[] = {sys::DISPLAY_SET_MODE, sys::DISPLAY_REMOVED, sys::DISPLAY_ADDED};
    for (unsigned i = 0; !stop.load(); ++i) {
      sys::DisplayId display = 1 + i % 3;
      std::uint32_t flags = events[i % 3];
      queue->run_sync([&displays, display, flags] { displays->reconfigure(display, flags); });
    }
  });
  int on = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    if (core.set_privacy_mode(true)) ++on;
    (void)core.is_active();
    (void)core.set_privacy_mode(false);
  }
  stop = true;
  system.join();

  EXPECT_EQ(on, ROUNDS);
  EXPECT_TRUE(core.set_privacy_mode(false));
  EXPECT_FALSE(core.is_active());
  EXPECT_EQ(taps->off_main_thread_calls(), 0);
  // Stop the main queue before the core goes: its ticks refer to the core.
  queue.reset();
}

}  // namespace
