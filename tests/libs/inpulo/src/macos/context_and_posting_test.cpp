// The context's start values and double-click interval, the stamping and
// posting of injected events, and the raw simulation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/inpulo/src/macos/macos_impl.hpp"
#include "libs/inpulo/src/macos/raw_simulation.hpp"
#include "libs/platform/fake/fake_keyboard_events.hpp"
#include "libs/platform/fake/fake_keyboard_input_sources.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace {

namespace mi = inpulo::macos::macos_impl;
namespace zlog = zeb_common::log;
using sys::fake::FakeKeyboardEvents;

// The interval arrives in seconds and is kept in whole milliseconds: 0.2509 s is 250.9 ms and
// becomes 250. Zero, negative, NaN and absent values give the default of 500 without a log line.
// 1e12 s would be 1e15 ms, which does not fit 32 bits, so it is held at 4294967295, as infinity
// is.
TEST(NewInpuloContext, DoubleClickIntervalRows) {
  struct Row {
    std::optional<double> seconds;
    std::uint32_t ms;
    std::vector<std::string> log;
  };
  const Row rows[] = {
      {0.25, 250, {"double click interval: 250ms"}},
      {0.2509, 250, {"double click interval: 250ms"}},  // truncated, not rounded
      {0.0, 500, {}},
      {-1.0, 500, {}},
      {std::numeric_limits<double>::quiet_NaN(), 500, {}},
      {1e12, 4294967295u, {"double click interval: 4294967295ms"}},
      {std::numeric_limits<double>::infinity(), 4294967295u, {"double click interval: 4294967295ms"}},
      {std::nullopt, 500, {}},  // no interval on this system
  };
  for (const auto& row : rows) {
    // A new capture for each row keeps the lines of earlier rows out of the comparison.
    zlog::Capture capture;
    auto context =
        mi::new_inpulo_context({std::make_shared<FakeKeyboardEvents>(), nullptr, [&] { return row.seconds; }});
    // A row without a value prints as -0, which sets it apart from the row with 0.0 in a failure
    // message.
    EXPECT_EQ(context.double_click_interval_ms, row.ms) << (row.seconds ? *row.seconds : -0.0);
    EXPECT_EQ(capture.messages("inpulo::macos::macos_impl"), row.log);
  }
}

TEST(NewInpuloContext, StartValuesAndTheEventSource) {
  auto events = std::make_shared<FakeKeyboardEvents>();
  // Neither input sources nor an interval function are given; a context can be made without them,
  // and the interval is then the default.
  auto context = mi::new_inpulo_context({events, nullptr, nullptr});
  EXPECT_TRUE(context.event_source);
  EXPECT_EQ(events->source_states(), std::vector<sys::EventSourceState>{sys::EventSourceState::CombinedSession});
  EXPECT_FALSE(context.last_click);
  EXPECT_TRUE(context.layout_cache.empty());
  EXPECT_EQ(context.counter, 1u);
  EXPECT_EQ(context.flags, 0u);
  EXPECT_FALSE(context.ignore_flags);
  EXPECT_EQ(context.double_click_interval_ms, 500u);

  // A refused event source does not stop the context from being made. It is only left empty, so
  // code that uses it must cope with that.
  auto refusing = std::make_shared<FakeKeyboardEvents>();
  refusing->refuse_source = true;
  EXPECT_FALSE(mi::new_inpulo_context({refusing, nullptr, nullptr}).event_source);
}

TEST(NewInpuloContext, OnThisSystemTheIntervalIsTheDefault) {
  zlog::Capture capture;
  auto context = mi::new_inpulo_context();
  EXPECT_EQ(context.double_click_interval_ms, 500u);
  EXPECT_TRUE(context.event_source);
  // The empty log matters: an interval of 500 ms read from the system would be logged, so silence
  // shows that the default was taken.
  EXPECT_TRUE(capture.messages("inpulo::macos::macos_impl").empty());
}

TEST(PostEvent, FlagsTagAndLocation) {
  // Not zero, so that an event whose own flags were left alone can be told from one that was given
  // the flags 0.
  constexpr sys::EventFlags CREATED = 0x100;
  constexpr sys::EventFlags SHIFT = 0x20000;
  struct Row {
    std::uint16_t key_code;
    sys::EventFlags flags;
    bool ignore;
    sys::EventFlags posted_flags;
  };
  // With ignore set, the event keeps the flags it was created with, whatever flags are passed.
  // Without it, the passed flags replace them, except for key 103 with flags 0: there 0x100 stays,
  // while key 36 ends up with 0.
  const Row rows[] = {
      {103, 0, false, CREATED},                       // F11 keeps its own flags when there are none to apply
      {103, SHIFT, false, SHIFT}, {36, 0, false, 0},  // every other key gets the flags, 0 included
      {36, SHIFT, false, SHIFT},  {103, SHIFT, true, CREATED}, {36, 0, true, CREATED},
  };
  for (const auto& row : rows) {
    auto events = std::make_shared<FakeKeyboardEvents>();
    events->created_flags = CREATED;
    auto event = events->create_keyboard_event(nullptr, row.key_code, false);
    mi::post_event(*events, row.flags, row.ignore, std::move(event), row.key_code);
    auto posted = events->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].flags, row.posted_flags) << row.key_code << " " << row.flags << " " << row.ignore;
    EXPECT_EQ(posted[0].user_data, mi::INJECTED_EVENT_TAG);
    // The number is checked beside the constant, so a change of INJECTED_EVENT_TAG fails here
    // instead of passing unnoticed.
    EXPECT_EQ(posted[0].user_data, 100);
    EXPECT_EQ(posted[0].location, sys::EventTapLocation::Hid);
    EXPECT_EQ(posted[0].key_code, row.key_code);
    EXPECT_FALSE(posted[0].key_down);
  }
}

TEST(PostEvent, ThisSystemHasNowhereToPostAndSaysSoOnce) {
  zlog::Capture capture;
  auto events = sys::system_keyboard_events();
  for (int i = 0; i < 3; ++i) {
    auto event = events->create_keyboard_event(nullptr, 36, false);
    // Creating an event works on this system; only posting has nowhere to go.
    ASSERT_TRUE(event);
    mi::post_event(*events, 0, false, std::move(event), 36);
  }
  auto records = capture.records();
  // Three posts, one record: the warning is not repeated for each event.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, zlog::Level::Warn);
  EXPECT_EQ(records[0].target, "inpulo::macos::macos_impl");
  EXPECT_EQ(records[0].message, "Keyboard events are not posted: this system has no destination for keyboard events");
}

TEST(InpuloContextGlobal, MadeOnceAndShared) {
  const auto& first = mi::INPULO_CONTEXT();
  const auto& second = mi::INPULO_CONTEXT();
  EXPECT_EQ(first.get(), second.get());
  // The context is shared, so its mutex is held for both reads below. A key lookup can also add a
  // keymap to the context's cache, which makes it more than a read.
  std::lock_guard lock(first->mutex);
  EXPECT_EQ(first->context.double_click_interval_ms, 500u);
  EXPECT_EQ(mi::key_to_keycode(first->context, inpulo::Key(inpulo::NamedKey::Escape)), 53);
}

TEST(RawKeySimulation, PostsMacKeyCodesOnlyWhereALocationIsSet) {
  auto events = std::make_shared<FakeKeyboardEvents>();
  mi::RawKeySimulation without(events, std::nullopt);
  without.simulate({mi::RAW_KIND_MACOS_VIRTUAL_KEY, 7, false});
  EXPECT_TRUE(events->posted().empty());
  // Without a location, the simulation stops before an event is even created.
  EXPECT_EQ(events->events_created(), 0);

  mi::RawKeySimulation with(events, sys::EventTapLocation::Session);
  with.simulate({mi::RAW_KIND_MACOS_VIRTUAL_KEY, 7, false});
  with.simulate({3, 7, false});  // another platform's codes: no event here
  auto posted = events->posted();
  // One event from two calls: the second call has a kind other than the macOS one and is dropped.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].key_code, 7);
  EXPECT_FALSE(posted[0].key_down);
  EXPECT_EQ(posted[0].location, sys::EventTapLocation::Session);
  EXPECT_EQ(posted[0].flags, 0u) << "raw events are not stamped";
  // Events that go through post_event carry the tag 100 here; a raw event keeps 0, so the two can
  // be told apart by this field.
  EXPECT_EQ(posted[0].user_data, 0);

  zlog::Capture capture;
  // When no event can be created, the call ends quietly. The count stays at the one event posted
  // earlier, and nothing is logged.
  events->refuse_event = true;
  with.simulate({mi::RAW_KIND_MACOS_VIRTUAL_KEY, 8, false});
  EXPECT_EQ(events->posted().size(), 1u);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
