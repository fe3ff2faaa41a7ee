#pragma once
// The system log: one line per call, formatted like printf.
//
// macOS: NSLog(@"%s", line) with the line formatted here, so a line shows
// exactly what the format and its values give.
//
// Linux has no such log of its own; the privacy-mode core installs a sink that
// writes through the project's logger.
#include <string_view>

namespace sys {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(std::string_view line) = 0;
};

// Formats the values into the line as printf does, and writes it (a line that
// cannot be formatted is written as its format).
void system_log(SystemLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace sys
