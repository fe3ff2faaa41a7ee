#pragma once
// A settable wall clock in a fixed time zone, for the day rule of the log files.
#include <atomic>
#include <chrono>
#include <ctime>

#include "libs/zeb_common/src/lib/log_file.hpp"

namespace log_test {

class FakeClock final : public zeb_common::log::WallClock {
 public:
  explicit FakeClock(long utc_offset_seconds) : offset_(utc_offset_seconds) {}

  // Local calendar time in this clock's zone, with microseconds.
  std::chrono::system_clock::time_point at_local(int y, int mo, int d, int h, int mi, int s, int micros = 0) const {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    std::time_t utc = timegm(&tm) - offset_;
    return std::chrono::system_clock::from_time_t(utc) + std::chrono::microseconds(micros);
  }
  void set(std::chrono::system_clock::time_point t) { now_.store(t); }
  void set_local(int y, int mo, int d, int h, int mi, int s) { set(at_local(y, mo, d, h, mi, s)); }

  std::chrono::system_clock::time_point now() const override { return now_.load(); }
  std::tm local(std::chrono::system_clock::time_point t) const override {
    std::time_t secs = std::chrono::system_clock::to_time_t(t) + offset_;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    tm.tm_gmtoff = offset_;
    return tm;
  }

 private:
  long offset_;
  std::atomic<std::chrono::system_clock::time_point> now_{};
};

}  // namespace log_test
