#pragma once
// The wall clock as the desktop services count it: seconds since
// 2001-01-01 00:00:00 UTC, with a fraction.
//
// macOS: CFAbsoluteTimeGetCurrent(). Linux: the system clock less the
// 978307200 s between the Unix epoch and 2001.
#include <functional>

namespace sys {

double absolute_time_now();

// Where an instance takes its time from; tests pass a fake.
using AbsoluteClock = std::function<double()>;

}  // namespace sys
