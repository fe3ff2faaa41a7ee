/*
 * Formats printf-style arguments into one string of exactly the needed size and hands it to the
 * given log.
 */
#include "libs/platform/system_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace sys {

namespace {

std::string vformat(const char* format, va_list args) {
  va_list measure;
  // Measuring consumes a va_list, so it runs on a copy and leaves args usable for the real pass.
  va_copy(measure, args);
  int size = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (size < 0) return format;
  std::string line(static_cast<std::size_t>(size), '\0');
  std::vsnprintf(line.data(), line.size() + 1, format, args);
  return line;
}

}  // namespace

void system_log(SystemLog& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = vformat(format, args);
  va_end(args);
  log.write(line);
}

}  // namespace sys
