// What this system gives for the keyboard events, the double-click interval
// and the uptime clock.
#include <gtest/gtest.h>

#include "libs/platform/double_click_interval.hpp"
#include "libs/platform/keyboard_events.hpp"
#include "libs/platform/uptime_clock.hpp"

namespace {

TEST(LinuxKeyboardEvents, EventsAreMadeButHaveNowhereToGo) {
  auto events = sys::system_keyboard_events();
  auto source = events->create_source(sys::EventSourceState::CombinedSession);
  ASSERT_TRUE(source);
  // The false asks for a key release of code 36, which is read back below through key_down() and
  // the keycode field.
  auto event = events->create_keyboard_event(source.get(), 36, false);
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->key_down());
  EXPECT_EQ(event->flags(), 0u);
  EXPECT_EQ(event->integer_value_field(sys::EVENT_FIELD_KEYBOARD_KEYCODE), 36);
  EXPECT_EQ(event->integer_value_field(sys::EVENT_FIELD_SOURCE_USER_DATA), 0);
  event->set_integer_value_field(sys::EVENT_FIELD_SOURCE_USER_DATA, 100);
  event->set_flags(0x20000);
  EXPECT_EQ(event->integer_value_field(sys::EVENT_FIELD_SOURCE_USER_DATA), 100);
  EXPECT_EQ(event->flags(), 0x20000u);

  // The event is moved into post, so everything to be checked on it has to be read before this
  // line. The refusal must come back as an error value, not as a silent success.
  auto posted = events->post(sys::EventTapLocation::Hid, std::move(event));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, sys::ErrorKind::Unsupported);
  EXPECT_EQ(posted.error().text(), "this system has no destination for keyboard events");
}

TEST(LinuxDesktop, NoDoubleClickIntervalAndAMonotonicUptime) {
  EXPECT_FALSE(sys::double_click_interval_seconds());
  auto a = sys::uptime_now();
  auto b = sys::uptime_now();
  EXPECT_GT(a.count(), 0);
  // Two readings may fall on the same tick, so equal values pass and only a step backwards fails.
  EXPECT_GE(b, a);
}

}  // namespace
