/*
 * Checks RotatingFileWriter on real files in a temporary directory, with a FakeClock in place of
 * the system time. A typical test sets the clock, starts the writer, writes and compares the whole
 * directory with a map of names and contents, so a surplus file fails as surely as a wrong text.
 * Test and writer share the clock, so moving it between writes brings on a new day or changes the
 * name given to a rotated file. FileLogger and format_line are used to check the text of a line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "libs/zeb_common/src/lib/log_file.hpp"
#include "tests/libs/zeb_common/src/lib/log_test_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace zlog = zeb_common::log;
using log_test::FakeClock;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Every file of a directory with its content.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// The defaults, 16 MiB and 90 files, are far beyond what these tests write, so a test that passes
// no limits sees no rotation by size and no pruning. On failure the result is null, so callers
// must check it before use.
std::unique_ptr<zlog::RotatingFileWriter> start_writer(const fs::path& dir, std::shared_ptr<FakeClock> clock,
                                                       std::uint64_t max_size = 0x1000000, std::size_t keep = 90) {
  zlog::FileWriterSettings settings;
  settings.directory = dir;
  settings.stem = "service";
  settings.max_size = max_size;
  settings.keep = keep;
  settings.clock = std::move(clock);
  auto writer = zlog::RotatingFileWriter::start(std::move(settings));
  // An ASSERT would not compile here, since it returns without a value.
  EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().message);
  return writer ? std::move(*writer) : nullptr;
}

// Sets access and modification time in whole seconds. The ASSERT leaves only this function; the
// calling test goes on.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point t) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(LogFile, CurrentFileInCreatedDirectoryWithOneLinePerRecord) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>(2 * 3600);
  clock->set(clock->at_local(2026, 12, 21, 19, 50, 3, 123456));
  // None of these directories exists yet; start has to create the whole chain.
  fs::path dir = tmp / "Library/Logs/Quillmar/service";
  auto writer = start_writer(dir, clock);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->current_path(), dir / "service_rCURRENT.log");

  // The logger takes over the writer, so the local pointer is null from here on.
  zlog::FileLogger logger(*zlog::Filter::parse("info"), std::move(writer));
  logger.write({zlog::Level::Info, "zeb_common::config", "hello"});
  logger.write({zlog::Level::Debug, "zeb_common::config", "filtered out"});
  // Seven microseconds must appear padded to six digits, as .000007.
  clock->set(clock->at_local(2026, 12, 21, 19, 50, 4, 7));
  logger.write({zlog::Level::Error, "libquillmar::ipc", "second"});
  // The logger is still alive here, so each line must have reached the file by the time write
  // returns, not only when the file is closed.
  EXPECT_EQ(
      files_of(dir),
      (std::map<std::string, std::string>{{"service_rCURRENT.log",
                                           "2026-12-21 19:50:03.123456 +0200 INFO [zeb_common::config] hello\n"
                                           "2026-12-21 19:50:04.000007 +0200 ERROR [libquillmar::ipc] second\n"}}));
}

TEST(LogFile, LineShowsNegativeOffsetsAndHalfHours) {
  // at_local takes local time, so each case prints the same date and hour and only the offset
  // differs: 5 * 3600 + 1800 = 19800 s is +0530.
  const std::pair<long, const char*> cases[] = {
      {-5 * 3600, "2026-01-02 03:04:05.000000 -0500 WARN [t] m\n"},
      {5 * 3600 + 1800, "2026-01-02 03:04:05.000000 +0530 WARN [t] m\n"},
      {0, "2026-01-02 03:04:05.000000 +0000 WARN [t] m\n"},
  };
  for (const auto& [offset, expected] : cases) {
    FakeClock clock(offset);
    EXPECT_EQ(zlog::format_line(clock, clock.at_local(2026, 1, 2, 3, 4, 5), {zlog::Level::Warn, "t", "m"}), expected);
  }
}

TEST(LogFile, RotatesBeforeTheWriteThatFollowsGrowthBeyondTheLimit) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>(0);
  clock->set_local(2026, 12, 21, 10, 0, 0);
  auto writer = start_writer(tmp.path(), clock, 10);
  ASSERT_TRUE(writer);
  writer->write("12345");
  writer->write("67890");  // exactly at the limit: not beyond
  writer->write("abc");    // written whole, beyond the limit now
  EXPECT_EQ(files_of(tmp.path()).size(), 1u);
  // The rotated file is named after the moment of rotation, 10:00:09, not after its first write at
  // 10:00:00.
  clock->set_local(2026, 12, 21, 10, 0, 9);
  // The file holds 13 bytes, more than the limit of 10, so it is moved away before this write.
  writer->write("x");
  EXPECT_EQ(files_of(tmp.path()),
            (std::map<std::string, std::string>{{"service_r2026-12-21_10-00-09.log", "1234567890abc"},
                                                {"service_rCURRENT.log", "x"}}));
}

TEST(LogFile, RotationsWithinOneSecondGetNumberedNames) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>(0);
  clock->set_local(2026, 12, 21, 10, 0, 0);
  // With a limit of 0 any file that is not empty is beyond it: "a" goes into the empty file, and
  // each later write rotates first.
  auto writer = start_writer(tmp.path(), clock, 0);
  ASSERT_TRUE(writer);
  for (const char* text : {"a", "b", "c", "d"}) writer->write(text);
  EXPECT_EQ(files_of(tmp.path()), (std::map<std::string, std::string>{{"service_r2026-12-21_10-00-00.log", "a"},
                                                                      {"service_r2026-12-21_10-00-00_1.log", "b"},
                                                                      {"service_r2026-12-21_10-00-00_2.log", "c"},
                                                                      {"service_rCURRENT.log", "d"}}));
}

TEST(LogFile, DayRuleFollowsTheLocalCalendarDay) {
  struct Case {
    long offset;
    int from[3], to[3];  // local hour, minute, second on Dec 21 and then `to` (day 21 or 22)
    int to_day;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      // UTC+2: local midnight passes while UTC stays on the same day.
      {2 * 3600,
       {23, 59, 30},
       {0, 0, 10},
       22,
       {{"service_r2026-12-22_00-00-10.log", "a"}, {"service_rCURRENT.log", "b"}}},
      // UTC-5: UTC midnight passes while the local day stays the same.
      {-5 * 3600, {18, 0, 0}, {20, 0, 0}, 21, {{"service_rCURRENT.log", "ab"}}},
  };
  // In UTC the first case goes from 21:59:30 to 22:00:10 on the 21st, the second from 23:00 on the
  // 21st to 01:00 on the 22nd. A rule based on UTC days would therefore get both wrong.
  for (const auto& c : cases) {
    TempDir tmp;
    auto clock = std::make_shared<FakeClock>(c.offset);
    clock->set_local(2026, 12, 21, c.from[0], c.from[1], c.from[2]);
    auto writer = start_writer(tmp.path(), clock);
    ASSERT_TRUE(writer);
    writer->write("a");
    clock->set_local(2026, 12, c.to_day, c.to[0], c.to[1], c.to[2]);
    writer->write("b");
    EXPECT_EQ(files_of(tmp.path()), c.expected) << "offset " << c.offset;
  }
}

TEST(LogFile, ExistingCurrentFileIsAppendedToAndStartedOnItsModificationDay) {
  struct Case {
    int mtime_day;
    std::map<std::string, std::string> expected;
  };
  // A file from the 21st is continued; one from the 20th belongs to an earlier day and is rotated
  // before the write, under the time of the rotation, 08:00:00.
  const Case cases[] = {
      {21, {{"service_rCURRENT.log", "old\nnew"}}},
      {20, {{"service_r2026-12-21_08-00-00.log", "old\n"}, {"service_rCURRENT.log", "new"}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto clock = std::make_shared<FakeClock>(3600);
    write_file(tmp / "service_rCURRENT.log", "old\n");
    // 00:30 at UTC+1 is 23:30 UTC of the day before, so the case of the 21st also shows that the
    // modification time is read in the clock's zone.
    set_mtime(tmp / "service_rCURRENT.log", clock->at_local(2026, 12, c.mtime_day, 0, 30, 0));
    clock->set_local(2026, 12, 21, 8, 0, 0);
    auto writer = start_writer(tmp.path(), clock);
    ASSERT_TRUE(writer);
    writer->write("new");
    EXPECT_EQ(files_of(tmp.path()), c.expected) << "mtime day " << c.mtime_day;
  }
}

TEST(LogFile, ExistingSizeCountsTowardsTheLimit) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>(0);
  // Eleven bytes, one more than the limit of 10.
  write_file(tmp / "service_rCURRENT.log", "0123456789A");
  // The file just written carries the real time as its modification time. With the clock on the
  // same day, the rotation is due to size and not to the day rule.
  clock->set(std::chrono::system_clock::now());
  auto writer = start_writer(tmp.path(), clock, 10);
  ASSERT_TRUE(writer);
  writer->write("new");
  EXPECT_EQ(read_file(tmp / "service_rCURRENT.log"), "new");
  EXPECT_EQ(files_of(tmp.path()).size(), 2u);
}

TEST(LogFile, KeepsOnlyTheNewestRotatedFilesAndNothingElseIsTouched) {
  TempDir tmp;
  // Each name misses the pattern in one way: another name altogether, no time, another stem,
  // another extension, or a suffix that is not a number.
  const char* untouched[] = {"other.log", "service_rnot-a-time.log", "agent_r2020-01-01_00-00-00.log",
                             "service_r2020-01-01_00-00-00.txt", "service_r2020-01-01_00-00-00_x.log"};
  for (const char* name : untouched) write_file(tmp / name, "keep");
  // Numbered names order by their number, not as text (_10 after _2).
  for (const char* name : {"service_r2026-01-01_00-00-00.log", "service_r2026-01-01_00-00-00_2.log",
                           "service_r2026-01-01_00-00-00_10.log", "service_r2025-06-30_23-59-59_99.log"})
    write_file(tmp / name, "rotated");
  auto clock = std::make_shared<FakeClock>(0);
  clock->set_local(2026, 12, 21, 10, 0, 0);
  // Limit 0 makes the second write rotate; at most two rotated files may remain.
  auto writer = start_writer(tmp.path(), clock, 0, 2);
  ASSERT_TRUE(writer);
  writer->write("a");
  writer->write("b");  // rotates "a" away, then prunes to two rotated files
  auto files = files_of(tmp.path());
  // Five rotated files compete after the second write. The time counts before the number, so the
  // 2025 file goes despite its _99, and among those of 2026-01-01 only _10 stays beside the new
  // one.
  std::map<std::string, std::string> expected = {
      {"service_r2026-01-01_00-00-00_10.log", "rotated"},
      {"service_r2026-12-21_10-00-00.log", "a"},
      {"service_rCURRENT.log", "b"},
  };
  for (const char* name : untouched) expected[name] = "keep";
  EXPECT_EQ(files, expected);
}

TEST(LogFile, StartFailsWithAMessageWhenTheFileCannotBeOpened) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  fs::create_directories(tmp / "dir/service_rCURRENT.log");
  fs::create_directories(tmp / "link");
  write_file(tmp / "elsewhere", "");
  // The target exists and could be written, so only a refusal to follow the link makes this case
  // fail to open.
  fs::create_symlink(tmp / "elsewhere", tmp / "link/service_rCURRENT.log");
  const std::pair<fs::path, const char*> cases[] = {
      {tmp / "plain/sub", "cannot create log directory"},  // a file in the way
      {tmp / "dir", "cannot open log file"},               // current name is a directory
      {tmp / "link", "cannot open log file"},              // current name is a link: not followed
      {fs::path(), "no log directory"},
  };
  for (const auto& [dir, message] : cases) {
    zlog::FileWriterSettings settings;
    settings.directory = dir;
    settings.stem = "service";
    settings.clock = std::make_shared<FakeClock>(0);
    auto writer = zlog::RotatingFileWriter::start(std::move(settings));
    ASSERT_FALSE(writer.has_value()) << dir;
    // Only the beginning is compared, so further detail may follow it.
    EXPECT_TRUE(writer.error().message.starts_with(message)) << writer.error().message;
  }
  // Nothing was written through the link.
  EXPECT_EQ(read_file(tmp / "elsewhere"), "");
}

}  // namespace
