/*
 * Reads the wall clock and rebases it from the Unix epoch to the start of 2001 UTC.
 */
#include "libs/platform/absolute_time.hpp"

#include <chrono>

namespace sys {

double absolute_time_now() {
  constexpr double UNIX_TO_2001_SECONDS = 978307200.0;
  auto since_unix = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_unix).count() - UNIX_TO_2001_SECONDS;
}

}  // namespace sys
