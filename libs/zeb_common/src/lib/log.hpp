#pragma once
// The leveled logging facade every module writes through. A record carries a
// level, a target (the module path of the writer, e.g. "zeb_common::config")
// and its message. Until a logger is installed (init_log), records go nowhere.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"

// An error formats as its message, so a log line shows the same complete text
// whatever the error's kind.
template <>
struct fmt::formatter<sys::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const sys::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message, ctx);
  }
};

namespace zeb_common::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// What init_log installs: decides per record and writes it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void write(const Record& record) noexcept = 0;
};

// Installs the process-wide logger (nullptr removes it; a replaced logger is
// kept alive until exit, since other threads may still be writing to it) and the most verbose
// level it can let through anywhere (records above it are dropped cheaply).
void set_logger(std::shared_ptr<Logger> logger, Level max_level);
std::shared_ptr<Logger> current_logger();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void submit(Level level, std::string_view target, std::string_view message) noexcept;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  try {
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    detail::submit(level, target, message);
  } catch (...) {
    // Formatting failure (out of memory) must never take a caller down.
  }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::Trace, target, f, std::forward<Args>(a)...);
}

// For tests: while alive, every record at any level is also kept in memory
// (in addition to the installed logger, if any).
struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<CapturedRecord> records() const;
  std::vector<std::string> messages() const;                         // all messages, in order
  std::vector<std::string> messages(std::string_view target) const;  // of one target
  bool contains(std::string_view message) const;                     // exact message seen
  void clear();
};

}  // namespace zeb_common::log
