#include "libs/zeb_common/src/lib/interval_counter.hpp"

namespace zeb_common {

IntervalTick interval_counter_tick(IntervalCounter& counter) noexcept {
  return interval_counter_tick(counter, std::chrono::steady_clock::now());
}

IntervalTick interval_counter_tick(IntervalCounter& counter, std::chrono::steady_clock::time_point now) noexcept {
  std::lock_guard lock(counter.mutex);
  ++counter.count;
  bool due = !counter.last_report.has_value();
  if (!due) {
    // An instant in the future (the clock cannot go back, but a caller's can)
    // counts as nothing elapsed.
    auto elapsed =
        now > *counter.last_report ? now - *counter.last_report : std::chrono::steady_clock::duration::zero();
    due = elapsed >= counter.interval;
  }
  if (!due) return {};
  counter.last_report = now;
  IntervalTick tick{true, counter.count};
  counter.count = 0;
  return tick;
}

}  // namespace zeb_common
