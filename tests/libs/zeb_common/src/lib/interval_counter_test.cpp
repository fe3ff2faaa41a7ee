/*
 * Checks interval_counter_tick, which counts an event and says whether a report is due and how
 * many events that report stands for. The table tests send offsets from one fixed instant through
 * run_steps, so no real time has to pass. The last test ticks from several threads at once and
 * then compares the counter's own fields with the number of calls made.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "libs/zeb_common/src/lib/interval_counter.hpp"

using namespace std::chrono_literals;
using zeb_common::interval_counter_tick;
using zeb_common::IntervalCounter;

namespace {

// Call sites keep their counter in a static initialised at compile time.
constinit IntervalCounter STATIC_COUNTER{5s};

// Lies well after the clock's epoch, so a negative offset such as -1 s still gives an ordinary
// instant.
const auto T0 = std::chrono::steady_clock::time_point{} + 1000s;

struct Step {
  std::chrono::milliseconds at;  // offset from T0
  bool report;
  std::uint64_t count;  // checked only when report is true
};

void run_steps(IntervalCounter& counter, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    auto tick = interval_counter_tick(counter, T0 + s.at);
    EXPECT_EQ(tick.report, s.report) << "at " << s.at.count() << " ms";
    if (s.report) {
      EXPECT_EQ(tick.count, s.count) << "at " << s.at.count() << " ms";
    }
  }
}

TEST(IntervalCounter, BurstYieldsOneReportPerIntervalWithItsCount) {
  // The events at 1 s and 2 s are held back; the one at 6 s is past the 5 s interval and stands
  // for all three. The counter lives as long as the process, so the report at 0 s needs a counter
  // that nothing has ticked before.
  run_steps(STATIC_COUNTER, {{0s, true, 1}, {1s, false, 0}, {2s, false, 0}, {6s, true, 3}});
}

TEST(IntervalCounter, ReportsAtExactlyTheIntervalAndRestartsFromThere) {
  IntervalCounter counter{600s};
  // 1199 s is only 599 s after the report at 600 s, so it is held back: the interval runs from the
  // last report, not from the first.
  run_steps(counter, {{0s, true, 1}, {599999ms, false, 0}, {600s, true, 2}, {1199s, false, 0}, {1200s, true, 2}});
}

TEST(IntervalCounter, InstantBeforeTheLastReportCountsAsNothingElapsed) {
  IntervalCounter counter{5s};
  // The event at 2 s is held back but still counted, so the report at 15 s stands for those at 2
  // s, 14 s and 15 s.
  run_steps(counter, {{10s, true, 1}, {2s, false, 0}, {14s, false, 0}, {15s, true, 3}});
}

TEST(IntervalCounter, ZeroIntervalReportsEveryEvent) {
  IntervalCounter counter{0s};
  run_steps(counter, {{0s, true, 1}, {0s, true, 1}, {-1s, true, 1}});
}

TEST(IntervalCounter, ConcurrentTicksLoseNoEvent) {
  // A day is far longer than the test runs, so only the very first tick can report.
  IntervalCounter counter{std::chrono::hours(24)};
  constexpr int threads = 8, per_thread = 2000;
  std::atomic<int> reports{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      for (int k = 0; k < per_thread; ++k)
        if (interval_counter_tick(counter).report) ++reports;
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(reports.load(), 1);
  // The first of the 16000 ticks was reported at once, which leaves 15999 held back.
  EXPECT_EQ(counter.count, static_cast<std::uint64_t>(threads * per_thread - 1));
  // Once the interval has passed, the next report stands for all held back.
  auto tick = interval_counter_tick(counter, *counter.last_report + std::chrono::hours(24));
  EXPECT_TRUE(tick.report);
  // 15999 held back plus this event make 16000.
  EXPECT_EQ(tick.count, static_cast<std::uint64_t>(threads * per_thread));
}

}  // namespace
