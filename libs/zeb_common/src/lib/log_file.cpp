/*
 * Appends log lines to a current file and moves that file aside when it outgrows its limit or the
 * local day changes. FileLogger filters and formats a record, then hands the line to
 * RotatingFileWriter::write, which under its mutex reopens the file if needed, rotates if due and
 * appends. Rotation gives the file a timestamped name, opens a fresh one and prunes the oldest
 * names. Only start reports errors; later ones are swallowed so that callers go on.
 */
#include "libs/zeb_common/src/lib/log_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zeb_common::log {
namespace {

constexpr std::string_view CURRENT_INFIX = "_rCURRENT";

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::tm local(std::chrono::system_clock::time_point t) const override {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's own struct instead of a shared buffer; format_line runs
    // outside the writer's mutex and so may convert times in several threads at once.
    localtime_r(&secs, &tm);
    return tm;
  }
};

std::string timestamp_text(const std::tm& tm) {
  // Zero-padded fields from year down to second make text order equal time order, which
  // remove_old_rotations relies on.
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<stem>_r2026-12-21_17-50-03[_N].<suffix>" -> (timestamp, N); nothing else.
std::optional<std::pair<std::string, std::uint64_t>> parse_rotated_name(std::string_view name, std::string_view stem,
                                                                        std::string_view suffix) {
  std::string prefix = std::string(stem) + "_r";
  std::string tail = "." + std::string(suffix);
  // The size test rejects a name in which prefix and tail overlap; the subtraction below would
  // wrap around.
  if (!name.starts_with(prefix) || !name.ends_with(tail) || name.size() < prefix.size() + tail.size()) return {};
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
  // The live file shares the prefix, but its middle is "CURRENT", 7 characters, so it is turned
  // away here and is not pruned.
  if (middle.size() < 19) return {};
  std::string_view stamp = middle.substr(0, 19);
  static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] == shape[i];
    if (!ok) return {};
  }
  std::string_view rest = middle.substr(19);
  std::uint64_t index = 0;
  if (!rest.empty()) {
    // At most an underscore and 11 digits, so the index cannot overflow 64 bits. "_12" gives 1,
    // then 1 * 10 + 2 = 12.
    if (rest.front() != '_' || !all_digits(rest.substr(1)) || rest.size() > 12) return {};
    for (char c : rest.substr(1)) index = index * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::pair{std::string(stamp), index};
}

}  // namespace

std::shared_ptr<const WallClock> system_wall_clock() {
  static std::shared_ptr<const WallClock>* clock =
      new std::shared_ptr<const WallClock>(std::make_shared<SystemWallClock>());
  return *clock;
}

RotatingFileWriter::RotatingFileWriter(FileWriterSettings settings) : settings_(std::move(settings)) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RotatingFileWriter::current_path() const {
  return settings_.directory / (settings_.stem + std::string(CURRENT_INFIX) + "." + settings_.suffix);
}

sys::Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::start(FileWriterSettings settings) {
  // Must come before open_current and clock(), which dereference the clock unchecked.
  if (!settings.clock) settings.clock = system_wall_clock();
  if (settings.directory.empty()) return sys::fail(sys::ErrorKind::InvalidInput, "no log directory");
  std::error_code ec;
  std::filesystem::create_directories(settings.directory, ec);
  if (ec) return sys::fail_os(ec, "cannot create log directory " + settings.directory.string() + ": " + ec.message());
  std::unique_ptr<RotatingFileWriter> writer(new RotatingFileWriter(std::move(settings)));
  if (!writer->open_current()) return sys::fail_errno("cannot open log file " + writer->current_path().string());
  return writer;
}

bool RotatingFileWriter::open_current() noexcept {
  try {
    std::string path = current_path().string();
    // O_APPEND puts each write at the file's end, and O_NOFOLLOW makes the open fail when the file
    // name is a symbolic link.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    bool existed = true;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      existed = false;
      // O_EXCL makes this fail if something has appeared at the path since the first open.
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    }
    if (fd < 0) return false;
    struct stat st {};
    // Checks the opened descriptor, not the path, so the object tested is the one written to.
    // Pipes and devices are refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      // Set after close, which may change errno itself.
      errno = EINVAL;
      return false;
    }
    fd_ = fd;
    // Starts from the existing length, so bytes from earlier runs count towards the limit.
    size_ = static_cast<std::uint64_t>(st.st_size);
    // An existing file was started on the day it was last written.
    auto started = existed ? std::chrono::system_clock::from_time_t(st.st_mtime) : settings_.clock->now();
    // 21 December 2026 has tm_yday 354 and gives 2026354; the year part keeps equal days of
    // different years apart.
    start_day_ = day_key(settings_.clock->local(started));
    return true;
  } catch (...) {
    return false;
  }
}

void RotatingFileWriter::write(std::string_view text) noexcept {
  std::lock_guard lock(mutex_);
  // A rotation that could not open its new file leaves fd_ at -1; each later write tries again
  // here.
  if (fd_ < 0 && !open_current()) return;
  auto now = settings_.clock->now();
  // The size is tested before writing and must exceed the limit. With a limit of 100, a file of
  // exactly 100 bytes still takes one more text, and the write after that rotates.
  if (size_ > settings_.max_size || day_key(settings_.clock->local(now)) != start_day_) rotate(now);
  if (fd_ < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text: with 10 bytes left and 4 taken, p moves on by 4 and
    // 6 remain.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // An interrupted call wrote nothing and is repeated; any other error drops the rest of the
      // text.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void RotatingFileWriter::rotate(std::chrono::system_clock::time_point now) noexcept {
  try {
    std::string current = current_path().string();
    std::string base = settings_.stem + "_r" + timestamp_text(settings_.clock->local(now));
    bool moved = false;
    // A hard link never replaces an existing file: two rotations within one
    // second get "_1", "_2", ... instead of overwriting each other.
    for (std::uint64_t i = 0; i < 100000 && !moved; ++i) {
      std::string name = i == 0 ? base : fmt::format("{}_{}", base, i);
      std::string target = (settings_.directory / (name + "." + settings_.suffix)).string();
      if (::link(current.c_str(), target.c_str()) == 0) {
        moved = ::unlink(current.c_str()) == 0;
        // Removes the new name again, so a failed move leaves the file under its current name
        // only.
        if (!moved) ::unlink(target.c_str());
        break;
      }
      if (errno == EEXIST) continue;
      // These errors mean that linking is not possible here, so rename is tried; others end the
      // attempt.
      if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != EXDEV) break;
      // A file system without hard links: check, then rename (one writer per directory).
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) continue;
      // Only ENOENT shows that the name is free; rename would replace an existing file.
      moved = errno == ENOENT && ::rename(current.c_str(), target.c_str()) == 0;
      break;
    }
    if (!moved) return;  // keep writing to the current file; retried at the next write
    ::close(fd_);
    // Reset before reopening: if that fails, neither the destructor nor a later write uses the
    // closed descriptor.
    fd_ = -1;
    open_current();  // a fresh file: started now
    remove_old_rotations();
  } catch (...) {}
}

void RotatingFileWriter::remove_old_rotations() noexcept {
  try {
    std::vector<std::pair<std::pair<std::string, std::uint64_t>, std::string>> rotated;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(settings_.directory, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (auto key = parse_rotated_name(name, settings_.stem, settings_.suffix))
        rotated.emplace_back(std::move(*key), std::move(name));
    }
    if (rotated.size() <= settings_.keep) return;
    // Orders by timestamp, then by numeric index, oldest first. As text "_10" would come before
    // "_2".
    std::sort(rotated.begin(), rotated.end());
    // With keep at 90 and 92 names, the first 2 go. The early return above prevents this
    // subtraction from wrapping.
    std::size_t excess = rotated.size() - settings_.keep;
    for (std::size_t i = 0; i < excess; ++i) std::filesystem::remove(settings_.directory / rotated[i].second, ec);
  } catch (...) {}
}

bool FileLogger::enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }

void FileLogger::write(const Record& record) noexcept {
  try {
    // The message expression can only be tested here, since enabled is not given the text.
    if (!filter_.enabled(record.level, record.target) || !filter_.matches(record.message)) return;
    writer_->write(format_line(writer_->clock(), writer_->clock().now(), record));
  } catch (...) {}
}

std::string format_line(const WallClock& clock, std::chrono::system_clock::time_point t, const Record& record) {
  std::tm tm = clock.local(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  // The remainder keeps the sign of a time before 1970: -1 microsecond becomes 999999.
  if (micros < 0) micros += 1000000;
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken first so the divisions see a positive value: -12600 seconds prints as
  // "-0330".
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}{:02} {} [{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, sign, offset / 3600,
                     (offset % 3600) / 60, level_name(record.level), record.target, record.message);
}

}  // namespace zeb_common::log
