/*
 * Reports no interval, so callers must handle an empty result.
 */
#include "libs/platform/double_click_interval.hpp"

namespace sys {

std::optional<double> double_click_interval_seconds() { return std::nullopt; }

}  // namespace sys
