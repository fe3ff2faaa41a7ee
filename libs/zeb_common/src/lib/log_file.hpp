#pragma once
// The rotating file writer behind init_log: records go straight to
// <dir>/<stem>_rCURRENT.<suffix>; the file is renamed to
// <stem>_r<%Y-%m-%d_%H-%M-%S>[_N].<suffix> when it has grown beyond the size
// limit or the local day has changed since it was started, and only the
// newest rotated files are kept.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/log_filter.hpp"

namespace zeb_common::log {

// Wall clock and local time zone, injected so the day rule can be tested.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Broken-down local time, with tm_gmtoff set.
  virtual std::tm local(std::chrono::system_clock::time_point t) const = 0;
};
// The system clock and the process's time zone.
std::shared_ptr<const WallClock> system_wall_clock();

struct FileWriterSettings {
  std::filesystem::path directory;
  std::string stem;
  std::string suffix = "log";
  std::uint64_t max_size = 0x1000000;  // rotate once the file has grown beyond this
  std::size_t keep = 90;               // rotated files kept
  std::shared_ptr<const WallClock> clock;
};

class RotatingFileWriter {
 public:
  // Creates the directory and opens (appending to) the current file.
  static sys::Result<std::unique_ptr<RotatingFileWriter>> start(FileWriterSettings settings);
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Rotates first when due, then writes the whole text. Failures are dropped:
  // logging never takes its caller down.
  void write(std::string_view text) noexcept;

  std::filesystem::path current_path() const;
  const WallClock& clock() const noexcept { return *settings_.clock; }

 private:
  explicit RotatingFileWriter(FileWriterSettings settings);
  bool open_current() noexcept;
  void rotate(std::chrono::system_clock::time_point now) noexcept;
  void remove_old_rotations() noexcept;
  static int day_key(const std::tm& tm) noexcept { return (tm.tm_year + 1900) * 1000 + tm.tm_yday; }

  FileWriterSettings settings_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int start_day_ = 0;
};

// The facade's logger over a filter and a rotating file.
class FileLogger final : public Logger {
 public:
  FileLogger(Filter filter, std::unique_ptr<RotatingFileWriter> writer)
      : filter_(std::move(filter)), writer_(std::move(writer)) {}
  bool enabled(Level level, std::string_view target) const noexcept override;
  void write(const Record& record) noexcept override;
  const Filter& filter() const noexcept { return filter_; }
  const RotatingFileWriter& writer() const noexcept { return *writer_; }

 private:
  Filter filter_;
  std::unique_ptr<RotatingFileWriter> writer_;
};

// One line of the file: local time with offset, level, target, message.
// "2026-12-21 17:50:03.123456 +0000 INFO [zeb_common::config] text\n"
std::string format_line(const WallClock& clock, std::chrono::system_clock::time_point t, const Record& record);

}  // namespace zeb_common::log
