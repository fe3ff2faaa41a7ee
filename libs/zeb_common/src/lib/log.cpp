/*
 * Keeps the process-wide logger and the captured records behind one mutex, and publishes the
 * active logger, capture count and level limit as atomics for writers. A record passes the inline
 * level check, then enabled_slow, and once formatted goes through submit to the captures and the
 * logger. Installing a logger, or starting or ending a capture, changes the locked fields and then
 * republishes the atomics.
 */
#include "libs/zeb_common/src/lib/log.hpp"

#include <mutex>

namespace zeb_common::log {

namespace detail {
// Zero equals Level::Off, so until a logger or capture raises it, Error (1) to Trace (5) all fail
// the inline comparison.
std::atomic<std::uint8_t> g_max_level{0};
}

namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<Logger> logger;
  // The hot path reads these without the mutex. Every logger ever installed
  // stays alive in `installed`, so a raw pointer read here never dangles.
  std::atomic<Logger*> active{nullptr};
  std::atomic<int> active_captures{0};
  std::vector<std::shared_ptr<Logger>> installed;
  // Kept apart from g_max_level so the logger's own limit can be restored when the last capture
  // ends.
  Level logger_max = Level::Off;
  int captures = 0;
  std::vector<CapturedRecord> captured;
};

// Never destroyed: detached threads may log while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

void update_max_locked(State& s) {
  // With a logger at Info the limit is 3; a capture raises it to 5, and ending the last one brings
  // back 3. The caller must hold the mutex.
  Level max = s.captures > 0 ? Level::Trace : s.logger_max;
  detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void set_logger(std::shared_ptr<Logger> logger, Level max_level) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.logger = std::move(logger);
  if (s.logger) s.installed.push_back(s.logger);
  s.active.store(s.logger.get(), std::memory_order_release);
  // Without a logger the given max_level is ignored and the limit falls to Off.
  s.logger_max = s.logger ? max_level : Level::Off;
  update_max_locked(s);
}

std::shared_ptr<Logger> current_logger() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.logger;
}

namespace detail {

bool enabled_slow(Level level, std::string_view target) noexcept {
  State& s = state();
  // A capture takes every level and target, so the logger is not asked here.
  if (s.active_captures.load(std::memory_order_acquire) > 0) return true;
  Logger* logger = s.active.load(std::memory_order_acquire);
  return logger && logger->enabled(level, target);
}

void submit(Level level, std::string_view target, std::string_view message) noexcept {
  State& s = state();
  if (s.active_captures.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(s.mutex);
    // Checked again under the lock: the last capture may have ended since the atomic was read.
    if (s.captures > 0) {
      try {
        s.captured.push_back({level, std::string(target), std::string(message)});
      } catch (...) {}
    }
  }
  Logger* logger = s.active.load(std::memory_order_acquire);
  // The logger must be asked again, because enabled_slow also says yes for a capture alone.
  if (logger && logger->enabled(level, target)) logger->write(Record{level, target, message});
}

}  // namespace detail

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Captures that overlap share one list. Only the first clears it, so a nested capture also sees
  // the records made before it began.
  if (s.captures++ == 0) s.captured.clear();
  s.active_captures.store(s.captures, std::memory_order_release);
  update_max_locked(s);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (--s.captures == 0) s.captured.clear();
  s.active_captures.store(s.captures, std::memory_order_release);
  update_max_locked(s);
}

std::vector<CapturedRecord> Capture::records() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.captured;
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

bool Capture::contains(std::string_view message) const {
  for (auto& r : records())
    if (r.message == message) return true;
  return false;
}

void Capture::clear() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Empties the shared list, hence for every other live capture too.
  s.captured.clear();
}

}  // namespace zeb_common::log
