#pragma once
// Rate limiter for repeated log lines: a call site keeps one counter in a
// static and logs only when a tick reports, appending " (x<count>)".
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zeb_common {

struct IntervalCounter {
  constexpr explicit IntervalCounter(std::chrono::nanoseconds least_interval) noexcept : interval(least_interval) {}

  std::mutex mutex;
  std::uint64_t count = 0;  // events since the last report
  std::optional<std::chrono::steady_clock::time_point> last_report;
  std::chrono::nanoseconds interval;
};

struct IntervalTick {
  bool report = false;
  std::uint64_t count = 0;  // meaningful only when report is true
};

// Counts one event; reports (with the events it stands for, this one
// included) when no report was made yet or at least `interval` has passed.
IntervalTick interval_counter_tick(IntervalCounter& counter) noexcept;
// The same at a given instant of the monotonic clock (for tests).
IntervalTick interval_counter_tick(IntervalCounter& counter, std::chrono::steady_clock::time_point now) noexcept;

}  // namespace zeb_common
