// While privacy mode is on: the input tap's decisions and its re-enabling,
// displays added, removed and changed, the deferred shutdown and the blackout
// monitor.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tests/src/platform/privacy_mode_core/core_rig.hpp"

namespace privacy_core_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Starts each test with two black displays and a live tap. If the switch-on fails, the fatal
// assertion in SetUp keeps the test body from running. Display calls are cleared so that a test
// sees just those it causes.
class WhileOn : public CoreRig {
 protected:
  void SetUp() override {
    two_displays();
    ASSERT_TRUE(core().set_privacy_mode(true));
    displays_->clear_calls();
  }
};

TEST(BlockedEventMask, IsTheMouseKeyAndScrollTypesButNotFlagsChanged) {
  using T = sys::EventType;
  // Rebuilt from the listed types and compared for equality, so a type missing from the constant
  // fails as surely as an extra one. Leaving out FlagsChanged means that modifier key changes
  // still get through.
  sys::EventMask mask = 0;
  for (T t : {T::LeftMouseDown, T::LeftMouseUp, T::RightMouseDown, T::RightMouseUp, T::MouseMoved, T::LeftMouseDragged,
              T::RightMouseDragged, T::KeyDown, T::KeyUp, T::ScrollWheel, T::OtherMouseDown, T::OtherMouseUp,
              T::OtherMouseDragged}) {
    mask |= sys::event_mask_bit(t);
  }
  EXPECT_EQ(mask, pmc::BLOCKED_EVENT_MASK);
  EXPECT_EQ(pmc::BLOCKED_EVENT_MASK & sys::event_mask_bit(T::FlagsChanged), 0u);
}

TEST_F(WhileOn, TapDropsHardwareEventsAndLetsInjectedAndSoftwareEventsPass) {
  using T = sys::EventType;
  struct Case {
    T type;
    std::int64_t user_data;     // field 42
    std::int64_t source_state;  // field 45
    bool passes;
  };
  // An event is dropped when its source state is 1, the hardware's, and its tag is not 100. So
  // KeyDown with tag 99 and state 1 is dropped, tag 100 with state 1 passes, and tag 0 with state
  // 0 passes without needing a tag.
  const Case cases[] = {
      {T::KeyDown, 0, 1, false},
      {T::KeyUp, 0, 1, false},
      {T::LeftMouseDown, 0, 1, false},
      {T::LeftMouseUp, 0, 1, false},
      {T::RightMouseDown, 0, 1, false},
      {T::RightMouseUp, 0, 1, false},
      {T::MouseMoved, 0, 1, false},
      {T::LeftMouseDragged, 0, 1, false},
      {T::RightMouseDragged, 0, 1, false},
      {T::ScrollWheel, 0, 1, false},
      {T::OtherMouseDown, 0, 1, false},
      {T::OtherMouseUp, 0, 1, false},
      {T::OtherMouseDragged, 0, 1, false},
      // Injected: tagged, even with the hardware's source state.
      {T::KeyDown, 100, 1, true},
      {T::MouseMoved, 100, 1, true},
      // Another tag is no tag.
      {T::KeyDown, 99, 1, false},
      {T::KeyDown, 101, 1, false},
      // Posted by software of another source state.
      {T::KeyDown, 0, 0, true},
      {T::KeyUp, 0, -1, true},
      {T::ScrollWheel, 0, 2, true},
      // Not in the mask: the tap never sees it.
      {T::FlagsChanged, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << static_cast<std::uint32_t>(c.type) << " tag " << c.user_data
                                    << " state " << c.source_state);
    sys::PlainEvent event{{sys::EVENT_FIELD_SOURCE_USER_DATA, c.user_data},
                          {sys::EVENT_FIELD_EVENT_SOURCE_STATE_ID, c.source_state}};
    sys::Event* out = taps_->deliver(c.type, event);
    // Compares addresses: a passing event must come back as the same object, not a copy, and a
    // dropped one comes back as null.
    EXPECT_EQ(out, c.passes ? &event : nullptr);
  }
  EXPECT_THAT(lines(), IsEmpty());

  // Off: nothing is dropped any more.
  ASSERT_TRUE(core().set_privacy_mode(false));
  // The same kind of hardware key that was dropped above now passes, because the tap is gone.
  sys::PlainEvent key{{sys::EVENT_FIELD_EVENT_SOURCE_STATE_ID, 1}};
  EXPECT_EQ(taps_->deliver(T::KeyDown, key), &key);
}

TEST_F(WhileOn, TapDisabledBySystemIsEnabledAgain) {
  // The system can switch a tap off and sends the reason through the tap's own callback. Unless
  // the callback enables it again, hardware input would get through while the mode still counts as
  // on.
  for (auto why : {sys::EventType::TapDisabledByTimeout, sys::EventType::TapDisabledByUserInput}) {
    clear_lines();
    ASSERT_TRUE(taps_->disable(why));
    EXPECT_THAT(lines(), ElementsAre(why == sys::EventType::TapDisabledByTimeout
                                         ? "EventTap was disabled by timeout, re-enabling"
                                         : "EventTap was disabled by user input, re-enabling"));
    EXPECT_TRUE(taps_->live_tap()->enabled);
    // Sending a hardware key checks that the tap really filters again, beyond what its enabled
    // flag says.
    sys::PlainEvent key{{sys::EVENT_FIELD_EVENT_SOURCE_STATE_ID, 1}};
    EXPECT_EQ(taps_->deliver(sys::EventType::KeyDown, key), nullptr);
  }
  EXPECT_EQ(taps_->off_main_thread_calls(), 0);
}

TEST_F(WhileOn, GoodDisplayAddedIsBlackedOutAndStartsTheMonitor) {
  displays_->add_display(FakeDisplayServices::make_display(3, UUID_C, 1024));
  // The begin flag marks the notice sent before the change takes effect. It must win over the
  // added flag beside it, so nothing is logged or blacked out yet.
  displays_->reconfigure(3, sys::DISPLAY_BEGIN_CONFIGURATION | sys::DISPLAY_ADDED);
  EXPECT_THAT(lines(), IsEmpty());  // the notice before a change
  EXPECT_FALSE(displays_->blacked_out(3));

  // Moves the clock so that the start time checked below can only come from the second notice, not
  // from the first one or from the switch-on.
  advance_ms(1000);
  displays_->reconfigure(3, sys::DISPLAY_ADDED);
  EXPECT_TRUE(displays_->blacked_out(3));
  EXPECT_THAT(lines(), ElementsAre("Display 3 added during privacy mode, applying blackout",
                                   "Starting blackout monitor: after new display added"));
  auto view = core().view();
  EXPECT_EQ(view.saved_gamma.size(), 3u);
  // 1024 samples in three channels make 3072 floats, so this display's own capacity is used and
  // not one shared with the others.
  EXPECT_EQ(view.saved_gamma.at(TEXT_C).size(), 3u * 1024u);
  EXPECT_TRUE(view.monitor_scheduled);
  EXPECT_EQ(view.monitor_start_ms, now_ms());

  ASSERT_TRUE(core().set_privacy_mode(false));
  // Tables saved for a display that arrived later are put back at switch-off like those saved at
  // the start.
  EXPECT_TRUE(displays_->shows_system_tables(3));
}

TEST_F(WhileOn, RepluggedDisplayKeepsTheTablesSavedFirst) {
  // A copy, so that later changes to the core's state cannot alter what is compared.
  auto saved = core().view().saved_gamma.at(TEXT_B);
  displays_->remove_display(2);
  // Removal must not discard the saved entry. It is keyed by UUID, so the display finds it again
  // when it comes back.
  displays_->reconfigure(2, sys::DISPLAY_REMOVED);
  // Back, showing its own tables again.
  displays_->add_display(FakeDisplayServices::make_display(2, UUID_B, 128));
  displays_->clear_calls();
  displays_->reconfigure(2, sys::DISPLAY_ADDED);
  EXPECT_TRUE(displays_->blacked_out(2));
  EXPECT_EQ(core().view().saved_gamma.at(TEXT_B), saved);
  // Equal tables alone would prove little if the display came back with the same values. The
  // absence of a "get " call shows that the gamma tables were not read a second time.
  for (const auto& call : displays_->calls()) EXPECT_FALSE(call.starts_with("get ")) << call;
}

TEST_F(WhileOn, DisplayAddedThatCannotBeBlackedOutEndsPrivacyModeOnce) {
  const std::string c = TEXT_C;
  struct Case {
    const char* name;
    std::function<void(FakeDisplayServices::Display&)> arrange;
    std::vector<std::string> expected;
  };
  // The log has the announcement, the exact cause and then the shutdown request. The failed
  // blackout has one line more, because the function that sets the tables reports its error before
  // its caller does.
  const std::vector<Case> cases = {
      {"no UUID",
       [](auto& d) { d.uuid.reset(); },
       {"Display 3 added during privacy mode, applying blackout",
        "Failed to get UUID for newly added display 3, exiting privacy mode",
        "Privacy mode shutdown requested: Failed to get UUID for newly added display"}},
      {"zero capacity",
       [](auto& d) { d.capacity = 0; },
       {"Display 3 added during privacy mode, applying blackout",
        "DisplayReconfigurationCallback: Display 3 (UUID: " + c +
            ") has zero gamma table capacity, exiting privacy mode",
        "Privacy mode shutdown requested: Newly added display has zero gamma table capacity"}},
      {"table read fails",
       [](auto& d) { d.get_error = sys::DISPLAY_ERROR_FAILURE; },
       {"Display 3 added during privacy mode, applying blackout",
        "DisplayReconfigurationCallback: Failed to get gamma table for display 3 (UUID: " + c +
            "), exiting privacy mode",
        "Privacy mode shutdown requested: Failed to get gamma table for newly added display"}},
      {"blackout fails",
       [](auto& d) { d.set_error = sys::DISPLAY_ERROR_FAILURE; },
       {"Display 3 added during privacy mode, applying blackout",
        "ApplyBlackoutToDisplay: Failed to set gamma for display 3 (error 1000)",
        "DisplayReconfigurationCallback: Failed to blackout display 3 (UUID: " + c + "), exiting privacy mode",
        "Privacy mode shutdown requested: Failed to blackout newly added display"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clear_lines();
    auto display = FakeDisplayServices::make_display(3, UUID_C);
    k.arrange(display);
    displays_->add_display(display);
    // The fixture is shared by the rounds and the count keeps growing, so each round is measured
    // against its own start.
    int restores_before = displays_->color_sync_restores();

    // The callback does not switch off by itself; it puts the shutdown on the main queue. Until
    // that runs, the mode stays active and the two good displays stay saved.
    displays_->reconfigure(3, sys::DISPLAY_ADDED);
    EXPECT_EQ(lines(), k.expected);
    EXPECT_TRUE(core().view().shutdown_pending);
    EXPECT_TRUE(core().view().active);  // until the main queue runs the shutdown
    // A second failure before then asks for no second shutdown.
    displays_->reconfigure(3, sys::DISPLAY_ADDED);
    auto again = lines();
    EXPECT_EQ(std::count(again.begin(), again.end(), k.expected.back()), 1);
    // The pending flag is what stops the second request. One entry also means that the failed
    // display started no monitor, which would have queued a tick of its own.
    EXPECT_EQ(queue_.pending(), 1u);

    clear_lines();
    EXPECT_EQ(queue_.run_pending(), 1u);
    ASSERT_FALSE(lines().empty());
    // Just the first line is compared, so anything the switch-off itself logs afterwards does not
    // matter.
    EXPECT_EQ(lines().front(), "Executing deferred privacy mode shutdown");
    expect_all_off();
    EXPECT_FALSE(core().view().shutdown_pending);
    EXPECT_TRUE(displays_->shows_system_tables(1));
    EXPECT_TRUE(displays_->shows_system_tables(2));
    EXPECT_EQ(displays_->color_sync_restores(), restores_before + 1);

    // Ready for the next round.
    displays_->remove_display(3);
    // The bad display has to be gone first, since a switch-on needs every online display to go
    // black.
    ASSERT_TRUE(core().set_privacy_mode(true));
  }
}

// The shutdown is already queued when the ordinary switch-off comes, and it cannot be relied on to
// have been withdrawn. Run late, it must notice that the mode is off: no log line, and no second
// ColorSync restore beyond the one from the switch-off.
TEST_F(WhileOn, OffBeforeTheDeferredShutdownRunsLeavesItNothingToDo) {
  displays_->add_display(FakeDisplayServices::make_display(3, std::nullopt));
  displays_->reconfigure(3, sys::DISPLAY_ADDED);
  displays_->remove_display(3);
  ASSERT_TRUE(core().set_privacy_mode(false));
  clear_lines();
  queue_.run_pending();
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_EQ(displays_->color_sync_restores(), 1);
  EXPECT_FALSE(core().view().shutdown_pending);
}

TEST_F(WhileOn, RemovalAndModeChangeStartTheMonitor) {
  struct Case {
    std::uint32_t flags;
    std::vector<std::string> expected;
  };
  // With both flags set, removal wins over the mode change, so no blackout is attempted on a
  // display that has left.
  const Case cases[] = {
      {sys::DISPLAY_REMOVED,
       {"Display 2 removed during privacy mode", "Starting blackout monitor: after display removal"}},
      {sys::DISPLAY_SET_MODE,
       {"Display 2 mode changed during privacy mode, reapplying blackout",
        "Starting blackout monitor: after display mode change"}},
      // One case per event, the first that applies.
      {sys::DISPLAY_REMOVED | sys::DISPLAY_SET_MODE,
       {"Display 2 removed during privacy mode", "Starting blackout monitor: after display removal"}},
  };
  for (const auto& c : cases) {
    // Twice the 5000 ms period, so each case begins without a running monitor and its start line
    // can be expected.
    advance_ms(10000);  // any monitor has ended
    clear_lines();
    displays_->reconfigure(2, c.flags);
    EXPECT_EQ(lines(), c.expected);
    EXPECT_TRUE(core().view().monitor_scheduled);
    // The clock moved on by 10000 ms between rounds, so a start time left over from the previous
    // round would not match.
    EXPECT_EQ(core().view().monitor_start_ms, now_ms());
  }
}

TEST_F(WhileOn, ReconfigurationWhileOffDoesNothing) {
  ASSERT_TRUE(core().set_privacy_mode(false));
  clear_lines();
  displays_->add_display(FakeDisplayServices::make_display(3, UUID_C));
  // No callback is registered any more; called directly it still does nothing.
  pmc::PrivacyModeCore::DisplayReconfigurationCallback(3, sys::DISPLAY_ADDED, &core());
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_FALSE(displays_->blacked_out(3));
  EXPECT_EQ(queue_.pending(), 0u);
}

TEST_F(WhileOn, MonitorReappliesTheBlackoutTheSystemUndidAndEndsAfterItsPeriod) {
  displays_->reconfigure(1, sys::DISPLAY_SET_MODE);
  // Puts the system's tables back without a notice, so the periodic check is the only way to find
  // out.
  displays_->system_restores(1);
  clear_lines();
  advance_ms(200);
  EXPECT_THAT(lines(), ElementsAre("Gamma was restored by system, reapplying blackout"));
  EXPECT_TRUE(displays_->blacked_out(1));

  // Black displays: no reapplying; the last tick is 5000 ms after the start.
  clear_lines();
  // Starts at one for the tick that has just run. With a tick every 200 ms and a period of 5000
  // ms, 5000 / 200 gives 25 in total, the last of which ends the monitor.
  int ticks = 1;
  // A running monitor keeps its next tick queued, so an empty queue means that it has ended.
  while (queue_.pending() > 0) {
    advance_ms(200);
    ++ticks;
  }
  EXPECT_EQ(ticks, 25);
  EXPECT_THAT(lines(), ElementsAre("Blackout monitoring period ended"));
  EXPECT_FALSE(core().view().monitor_scheduled);
}

// Events come at 0, 3000 and 6000 ms. The first alone would end the monitor at 5000 ms and the
// second at 8000 ms; the third moves the end to 6000 + 5000 = 11000 ms.
TEST_F(WhileOn, EachReconfigurationLengthensTheRunningPeriod) {
  displays_->reconfigure(1, sys::DISPLAY_SET_MODE);
  for (int i = 0; i < 15; ++i) advance_ms(200);  // 3000 ms
  displays_->reconfigure(2, sys::DISPLAY_SET_MODE);
  EXPECT_EQ(queue_.pending(), 1u);               // the running monitor goes on; no second one
  for (int i = 0; i < 15; ++i) advance_ms(200);  // 6000 ms
  displays_->reconfigure(1, sys::DISPLAY_SET_MODE);
  clear_lines();
  // Continues from the 30 ticks of 200 ms already run, so the result is measured from the first
  // event.
  int elapsed = 6000;
  while (queue_.pending() > 0) {
    advance_ms(200);
    elapsed += 200;
  }
  // Ended 5000 ms after the last event.
  EXPECT_EQ(elapsed, 11000);
  EXPECT_THAT(lines(), ElementsAre("Blackout monitoring period ended"));
}

TEST_F(WhileOn, RestoredMeansASampleAboveTheThreshold) {
  struct Case {
    const char* name;
    std::function<void(FakeDisplayServices::Display&)> arrange;
    bool reapplied;
  };
  // Zeroes the tables and then puts v in the very last blue sample. A check that looked at one
  // channel, or stopped early, would miss it.
  auto uniform = [](float v) {
    return [v](FakeDisplayServices::Display& d) {
      std::fill(d.current.red.begin(), d.current.red.end(), 0.0F);
      std::fill(d.current.green.begin(), d.current.green.end(), 0.0F);
      std::fill(d.current.blue.begin(), d.current.blue.end(), 0.0F);
      d.current.blue.back() = v;
    };
  };
  // The next float above the threshold, the smallest step there is. Together with the case at the
  // threshold itself it pins the comparison as strictly greater.
  const float just_above = std::nextafter(pmc::GAMMA_RESTORED_THRESHOLD, 1.0F);
  // In the last three cases the display does show its own tables, but the monitor cannot read
  // them. It then leaves the display alone and logs nothing, and it does not end privacy mode as a
  // newly added display would.
  const std::vector<Case> cases = {
      {"at the threshold", uniform(pmc::GAMMA_RESTORED_THRESHOLD), false},
      {"just above it", uniform(just_above), true},
      {"restored, but no capacity",
       [](auto& d) {
         d.current = d.system;
         d.capacity = 0;
       },
       false},
      {"restored, but unreadable",
       [](auto& d) {
         d.current = d.system;
         d.get_error = sys::DISPLAY_ERROR_FAILURE;
       },
       false},
      {"restored, but no samples",
       [](auto& d) {
         d.current = d.system;
         d.reported_samples = 0;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    displays_->reconfigure(1, sys::DISPLAY_SET_MODE);
    // Taken after the mode change has reapplied the blackout, so this copy holds black tables and
    // working calls for the clean-up at the end of the round.
    auto original = *displays_->display(1);
    displays_->with_display(1, c.arrange);
    displays_->clear_calls();
    clear_lines();
    advance_ms(200);
    bool reapplied = false;
    // One "set " call is enough to count as reapplied; reads are expected on a tick and are
    // ignored.
    for (const auto& call : displays_->calls()) reapplied |= call.starts_with("set ");
    EXPECT_EQ(reapplied, c.reapplied);
    EXPECT_EQ(!lines().empty(), c.reapplied);
    // Put display 1 back to black with working calls; let the period end.
    displays_->with_display(1, [&](auto& d) { d = original; });
    // The jump takes the clock past the period and the loop drains what is still queued. Otherwise
    // the next case would join a monitor that is already running and its first tick would not fall
    // at 200 ms.
    advance_ms(10000);
    queue_.run_pending();
    while (queue_.pending() > 0) advance_ms(200);
  }
}

// The tick queued before the switch-off may still run. It must see that the mode is off and queue
// no successor, or it could turn the restored displays black again.
TEST_F(WhileOn, MonitorStopsWhenPrivacyModeIsOff) {
  displays_->reconfigure(1, sys::DISPLAY_SET_MODE);
  ASSERT_TRUE(core().set_privacy_mode(false));
  clear_lines();
  advance_ms(200);
  EXPECT_EQ(queue_.pending(), 0u);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_FALSE(core().view().monitor_scheduled);
}

}  // namespace
}  // namespace privacy_core_test
