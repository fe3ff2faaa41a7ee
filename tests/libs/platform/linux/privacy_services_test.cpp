// What this system gives for the display services, the event taps, the
// absolute clock and the system log.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "libs/platform/absolute_time.hpp"
#include "libs/platform/display_services.hpp"
#include "libs/platform/event_taps.hpp"
#include "libs/platform/system_log.hpp"

namespace {

// Returns the event unchanged. It is here only to give create_tap a valid callback, so a missing
// one cannot be the cause of the failure.
sys::Event* pass(sys::EventTapProxy, sys::EventType, sys::Event* event, void*) { return event; }

TEST(LinuxDisplayServices, NoDisplaysAndNoTables) {
  auto displays = sys::system_display_services();
  // Having no displays counts as success with an empty list, not as an error.
  auto listed = sys::list_online_displays(*displays);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(displays->create_uuid(1));
  EXPECT_EQ(displays->gamma_table_capacity(1), 0u);
  EXPECT_FALSE(displays->get_transfer_by_table(1, 256));
  std::vector<float> zeros(4, 0.0F);
  // The three tables have the same length of 4, so the failure cannot come from mismatched sizes.
  EXPECT_NE(displays->set_transfer_by_table(1, zeros, zeros, zeros), sys::DISPLAY_SUCCESS);
}

TEST(LinuxEventTaps, NoInputStreamToTap) {
  auto taps = sys::system_event_taps();
  EXPECT_FALSE(taps->create_tap(sys::EventTapLocation::Hid, sys::EventTapPlacement::HeadInsert,
                                sys::EventTapOptions::Default, ~sys::EventMask{0}, &pass, nullptr));
}

TEST(DisplayUuidText, IsUpperCaseInFiveGroups) {
  sys::DisplayUuid uuid{0x68, 0x75, 0x3a, 0x44, 0x4d, 0x6f, 0x12, 0x26, 0x9c, 0x60, 0x00, 0x50, 0xe4, 0xc0, 0x00, 0x67};
  // The bytes are printed in array order, in groups of 4, 2, 2, 2 and 6, with no swapping: 0x68
  // 0x75 0x3a 0x44 becomes 68753A44.
  EXPECT_EQ(sys::uuid_text(uuid), "68753A44-4D6F-1226-9C60-0050E4C00067");
}

TEST(AbsoluteTime, CountsFrom2001) {
  // 978307200 is the number of seconds from the start of 1970 to the start of 2001 in UTC: 11323
  // days of 86400 seconds.
  double expected = static_cast<double>(std::time(nullptr)) - 978307200.0;
  // The tolerance covers the whole-second steps of std::time and the delay between the two
  // readings.
  EXPECT_NEAR(sys::absolute_time_now(), expected, 5.0);
}

TEST(SystemLog, FormatsLikePrintf) {
  struct Lines final : sys::SystemLog {
    std::vector<std::string> lines;
    void write(std::string_view line) override { lines.emplace_back(line); }
  } log;
  // 4294967295 is the largest 32-bit unsigned value and would print as -1 if it were handled as
  // signed.
  sys::system_log(log, "Display %u (UUID: %s) error %d", 4294967295u, "AB-CD", -4);
  sys::system_log(log, "plain");
  // With its brackets this line has 5002 characters and must arrive uncut, in a single write.
  std::string long_value(5000, 'x');
  sys::system_log(log, "[%s]", long_value.c_str());
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "Display 4294967295 (UUID: AB-CD) error -4");
  EXPECT_EQ(log.lines[1], "plain");
  EXPECT_EQ(log.lines[2], "[" + long_value + "]");
}

}  // namespace
