/*
 * Checks where a log call ends up: nowhere without a logger or Capture, in the records of a living
 * Capture at any level tried here, or in an installed logger. The logger is shared by the whole
 * process, so a test that installs one has to remove it again.
 */
#include <gtest/gtest.h>

#include "libs/zeb_common/src/lib/log.hpp"

namespace zlog = zeb_common::log;

TEST(LogFacade, NothingIsEnabledWithoutLoggerOrCapture) {
  EXPECT_FALSE(zlog::enabled(zlog::Level::Error, "zeb_common::config"));
}

TEST(LogFacade, CaptureKeepsEveryLevelWithItsTarget) {
  zlog::Capture capture;
  zlog::warn("zeb_common::config", "value {} of {}", 1, "x");
  zlog::trace("libquillmar::ipc", "deep");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, zlog::Level::Warn);
  EXPECT_EQ(records[0].target, "zeb_common::config");
  EXPECT_EQ(records[0].message, "value 1 of x");
  EXPECT_EQ(capture.messages("libquillmar::ipc"), std::vector<std::string>{"deep"});
}

namespace {
// Takes Info and the more severe levels, which compare as smaller, and counts what reaches write.
struct CountingLogger : zlog::Logger {
  int written = 0;
  bool enabled(zlog::Level level, std::string_view) const noexcept override { return level <= zlog::Level::Info; }
  void write(const zlog::Record&) noexcept override { ++written; }
};
}  // namespace

TEST(LogFacade, InstalledLoggerDecidesAndWrites) {
  auto logger = std::make_shared<CountingLogger>();
  zlog::set_logger(logger, zlog::Level::Info);
  zlog::info("t", "a");
  zlog::debug("t", "b");
  // Without this the logger would stay installed for later tests. The test holds its own pointer,
  // so the count can still be read.
  zlog::set_logger(nullptr, zlog::Level::Off);
  zlog::info("t", "c");
  // Only "a" counts: "b" is more verbose than Info and "c" comes after the removal.
  EXPECT_EQ(logger->written, 1);
}
