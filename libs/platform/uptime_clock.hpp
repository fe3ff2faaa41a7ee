#pragma once
// A monotonic clock that does not advance while the system sleeps, for
// intervals that should count only time awake (how long a key has been held).
//
// macOS: clock_gettime_nsec_np(CLOCK_UPTIME_RAW). Linux: CLOCK_MONOTONIC,
// which also stops during suspend.
#include <chrono>
#include <functional>

namespace sys {

// Nanoseconds since an unspecified start; never goes back.
std::chrono::nanoseconds uptime_now();

// Where an instance takes its time from; tests pass a fake.
using UptimeClock = std::function<std::chrono::nanoseconds()>;

}  // namespace sys
