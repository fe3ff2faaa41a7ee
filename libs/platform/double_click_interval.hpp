#pragma once
// The user's double-click interval.
//
// macOS: look up the class "NSEvent" with objc_getClass; when it exists, send
// it the class message "doubleClickInterval" with objc_msgSend (the selector
// registered once with sel_registerName and kept), inside an exception guard:
// an exception stops the process with "Uncaught exception " followed by the
// exception object's class and address in angle brackets, or "Uncaught
// exception nil". The answer is a double in seconds; nullopt without NSEvent.
//
// Linux: no desktop, so no interval (nullopt): callers keep their default.
#include <functional>
#include <optional>

namespace sys {

std::optional<double> double_click_interval_seconds();

// Where an instance takes the interval from; tests pass a fixed answer.
using DoubleClickIntervalQuery = std::function<std::optional<double>()>;

}  // namespace sys
