/*
 * Joins the monotonic clock's two fields: 2 s and 5 ns become 2000000005 ns.
 */
#include "libs/platform/uptime_clock.hpp"

#include <time.h>

namespace sys {

std::chrono::nanoseconds uptime_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace sys
