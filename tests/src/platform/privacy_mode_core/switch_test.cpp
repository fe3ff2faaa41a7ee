// Switching privacy mode on and off: the blackout of every display, the
// saved tables, the input tap, and every way a switch-on can fail.
#include <gmock/gmock.h>

#include <cmath>
#include <functional>

#include "tests/src/platform/privacy_mode_core/core_rig.hpp"

namespace privacy_core_test {
namespace {

using Switch = CoreRig;
using testing::ElementsAre;

// One round trip: on, on again, off, off again. The stages build on each other, because the later
// checks rely on call lists cleared and restore counts left by the earlier ones.
TEST_F(Switch, OnBlacksOutEveryDisplaySavesItsTablesAndTapsInput) {
  two_displays();
  // Copied before the switch-on, because the blackout overwrites `current` and the original
  // samples could not be read from the fake afterwards.
  const auto before_1 = displays_->display(1)->current;
  const auto before_2 = displays_->display(2)->current;

  ASSERT_TRUE(core().set_privacy_mode(true));
  EXPECT_TRUE(displays_->blacked_out(1));
  EXPECT_TRUE(displays_->blacked_out(2));
  auto view = core().view();
  EXPECT_TRUE(view.active);
  EXPECT_TRUE(view.has_event_tap);
  // Ordered by UUID text: display 2's "10..." before display 1's "20...".
  ASSERT_EQ(view.saved_gamma.size(), 2u);
  EXPECT_EQ(view.saved_gamma.begin()->first, TEXT_B);
  // A saved entry is one flat vector: the red samples, then green, then blue, so n samples per
  // channel give 3n floats. Building the same layout here makes the comparison cover the channel
  // order as well as the values.
  auto joined = [](const sys::GammaTables& t) {
    std::vector<float> all(t.red);
    all.insert(all.end(), t.green.begin(), t.green.end());
    all.insert(all.end(), t.blue.begin(), t.blue.end());
    return all;
  };
  EXPECT_EQ(view.saved_gamma.at(TEXT_A), joined(before_1));
  EXPECT_EQ(view.saved_gamma.at(TEXT_B), joined(before_2));

  auto tap = taps_->live_tap();
  ASSERT_TRUE(tap);
  // The HID location with head insertion puts the tap ahead of taps already there. The Default
  // option makes it an active filter; a listen-only tap could watch events but not drop them.
  EXPECT_EQ(tap->location, sys::EventTapLocation::Hid);
  EXPECT_EQ(tap->placement, sys::EventTapPlacement::HeadInsert);
  EXPECT_EQ(tap->options, sys::EventTapOptions::Default);
  EXPECT_EQ(tap->mask, pmc::BLOCKED_EVENT_MASK);
  EXPECT_TRUE(tap->enabled);
  EXPECT_TRUE(tap->in_run_loop);
  // One registration serves both displays; the callback is told which display an event concerns.
  EXPECT_EQ(displays_->registered_callbacks(), 1u);
  EXPECT_TRUE(lines().empty());

  // Again: true, and no display is touched.
  displays_->clear_calls();
  // This also sets the starting point for the exact list checked after the switch-off. Without it
  // the calls that made the tap would still be in front.
  taps_->clear_calls();
  EXPECT_TRUE(core().set_privacy_mode(true));
  EXPECT_TRUE(displays_->calls().empty());
  EXPECT_TRUE(taps_->calls().empty());

  ASSERT_TRUE(core().set_privacy_mode(false));
  EXPECT_TRUE(displays_->shows_system_tables(1));
  EXPECT_TRUE(displays_->shows_system_tables(2));
  // A plain successful switch-off also restores the ColorSync settings once, on top of putting the
  // saved tables back. A failed switch-on does so only when a table cannot be put back.
  EXPECT_EQ(displays_->color_sync_restores(), 1);
  expect_all_off();
  // The order is part of the contract: the tap stops filtering first, its source then leaves the
  // run loop, and the source is released before the tap it belongs to.
  EXPECT_THAT(taps_->calls(), ElementsAre("disable", "remove_source", "release_source", "release_tap"));
  EXPECT_EQ(taps_->off_main_thread_calls(), 0);

  // Off again: true, nothing called.
  displays_->clear_calls();
  EXPECT_TRUE(core().set_privacy_mode(false));
  EXPECT_TRUE(displays_->calls().empty());
  EXPECT_EQ(displays_->color_sync_restores(), 1);
}

// No displays is not a failure, since there is none left unblacked. The callback is registered
// before the displays are counted, and a count of zero ends the work without asking for a list.
TEST_F(Switch, WithoutDisplaysOnlyTheTapIsInstalled) {
  ASSERT_TRUE(core().set_privacy_mode(true));
  EXPECT_TRUE(core().view().active);
  EXPECT_TRUE(taps_->live_tap());
  EXPECT_THAT(displays_->calls(), ElementsAre("register", "count"));
  EXPECT_TRUE(core().set_privacy_mode(false));
  expect_all_off();
}

TEST_F(Switch, TapThatCannotBeMadeChangesNothing) {
  // The two flags get opposite values in each round, so the second round also lifts the refusal of
  // the first. Both failures must give the same log line.
  for (bool refuse_source : {false, true}) {
    SCOPED_TRACE(refuse_source ? "source refused" : "tap refused");
    two_displays();
    taps_->refuse_tap = !refuse_source;
    taps_->refuse_source = refuse_source;
    EXPECT_FALSE(core().set_privacy_mode(true));
    EXPECT_THAT(lines(), ElementsAre("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."));
    // Not even the callback registration appears here, which shows that the tap comes first. A
    // failure at this point therefore has no display to put back.
    EXPECT_TRUE(displays_->calls().empty());
    expect_all_off();
    clear_lines();
    // Both displays go again because the next round adds them anew.
    displays_->remove_display(1);
    displays_->remove_display(2);
  }
}

// Every display must end up black; otherwise the switch-on fails and leaves
// nothing behind.
TEST_F(Switch, OnFailsUnlessEveryDisplayIsBlackedOut) {
  // `arrange` runs after both displays have been added and breaks one thing; `expected` is the
  // complete log of the attempt, in order.
  struct Case {
    const char* name;
    std::function<void(FakeDisplayServices&)> arrange;
    std::vector<std::string> expected;
  };
  const std::string b = TEXT_B;
  // The gamma cases log the failing display and then a tally, 1/2 because display 1 succeeded. The
  // UUID and list cases log one line and no tally. When UUID text fails for both displays, display
  // 1 is the one named.
  const std::vector<Case> cases = {
      {"second display has no UUID",
       [](FakeDisplayServices& d) { d.with_display(2, [](auto& x) { x.uuid.reset(); }); },
       {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode requires all displays"}},
      {"UUID text cannot be made",
       [](FakeDisplayServices& d) { d.uuid_string_fails = true; },
       {"MacSetPrivacyMode: Failed to get UUID for display 1, privacy mode requires all displays"}},
      {"zero gamma capacity",
       [](FakeDisplayServices& d) { d.with_display(2, [](auto& x) { x.capacity = 0; }); },
       {"MacSetPrivacyMode: Display 2 (UUID: " + b + ") has zero gamma table capacity, not supported",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}},
      {"table read fails",
       [](FakeDisplayServices& d) { d.with_display(2, [](auto& x) { x.get_error = sys::DISPLAY_ERROR_FAILURE; }); },
       {"MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: " + b + ")",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}},
      {"table read gives no samples",
       [](FakeDisplayServices& d) { d.with_display(2, [](auto& x) { x.reported_samples = 0; }); },
       {"MacSetPrivacyMode: Failed to get gamma table for display 2 (UUID: " + b + ")",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}},
      {"blackout of the second display fails",
       [](FakeDisplayServices& d) {
         // One queued result refuses just the blackout call. The 1000 in the expected line is this
         // error's number.
         d.with_display(2, [](auto& x) { x.next_set_results = {sys::DISPLAY_ERROR_FAILURE}; });
       },
       {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: " + b + ", error: 1000)",
        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"}},
      {"display list fails",
       [](FakeDisplayServices& d) { d.list_error = sys::DISPLAY_ERROR_NONE_AVAILABLE; },
       {"MacSetPrivacyMode: Failed to list online displays (error: 1011)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // New fakes for each case, since settings such as `uuid_string_fails` or `list_error` would
    // otherwise carry over into the next one.
    displays_ = std::make_shared<FakeDisplayServices>();
    taps_ = std::make_shared<sys::fake::FakeEventTaps>(&queue_);
    // The old core has to go too, so that `core()` works on the new fakes and not on the previous
    // pair.
    core_.reset();
    two_displays();
    c.arrange(*displays_);

    EXPECT_FALSE(core().set_privacy_mode(true));
    EXPECT_EQ(lines(), c.expected);
    expect_all_off();
    // One tap was made although the attempt failed, so the cleanup had to take it down again.
    EXPECT_EQ(taps_->taps_created(), 1u);
    // Display 1 was blacked out (or never touched) and shows its own tables again.
    EXPECT_TRUE(displays_->shows_system_tables(1));
    // Zero shows that the cleanup managed with the saved tables alone and did not need the
    // system-wide fallback.
    EXPECT_EQ(displays_->color_sync_restores(), 0);
  }
}

TEST_F(Switch, FailedSwitchOnCanBeRetried) {
  two_displays();
  // Unlike the queued results, `set_error` stays in force until it is changed, so it is lifted by
  // hand before the retry.
  displays_->with_display(2, [](auto& x) { x.set_error = sys::DISPLAY_ERROR_FAILURE; });
  EXPECT_FALSE(core().set_privacy_mode(true));
  displays_->with_display(2, [](auto& x) { x.set_error = sys::DISPLAY_SUCCESS; });
  EXPECT_TRUE(core().set_privacy_mode(true));
  EXPECT_TRUE(displays_->blacked_out(1));
  EXPECT_TRUE(displays_->blacked_out(2));
  EXPECT_EQ(core().view().saved_gamma.size(), 2u);
}

// Results are used up in call order. Display 1 is set twice, for its blackout and for its restore,
// and the second one fails; display 2 is set once and fails, which is what starts the cleanup.
TEST_F(Switch, CleanupThatCannotRestoreFallsBackToColorSync) {
  two_displays();
  // Display 1's blackout works, putting its tables back does not.
  displays_->with_display(1, [](auto& x) { x.next_set_results = {sys::DISPLAY_SUCCESS, sys::DISPLAY_ERROR_FAILURE}; });
  displays_->with_display(2, [](auto& x) { x.next_set_results = {sys::DISPLAY_ERROR_FAILURE}; });
  EXPECT_FALSE(core().set_privacy_mode(true));
  EXPECT_THAT(lines(),
              ElementsAre("MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: " + TEXT_B + ", error: 1000)",
                          "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)",
                          "Failed to restore gamma for display (ID: 1, UUID: " + TEXT_A + ", error: 1000)",
                          "Some displays failed to restore gamma during cleanup, using "
                          "CGDisplayRestoreColorSyncSettings as fallback"));
  EXPECT_EQ(displays_->color_sync_restores(), 1);
  // Display 1's own restore was refused, so its tables can only have come back through the
  // fallback.
  EXPECT_TRUE(displays_->shows_system_tables(1));
  expect_all_off();
}

TEST_F(Switch, OffSkipsAnUnpluggedDisplayAndReportsFailedRestores) {
  two_displays();
  ASSERT_TRUE(core().set_privacy_mode(true));
  // The display vanishes without a reconfiguration notice, so the core finds out only when it
  // looks for the saved UUID at switch-off. A missing display does not make the result false.
  displays_->remove_display(2);
  EXPECT_TRUE(core().set_privacy_mode(false));
  EXPECT_THAT(lines(), ElementsAre("Display with UUID " + TEXT_B + " no longer online, skipping gamma restore"));
  EXPECT_EQ(displays_->color_sync_restores(), 1);
  expect_all_off();

  clear_lines();
  ASSERT_TRUE(core().set_privacy_mode(true));
  displays_->with_display(1, [](auto& x) { x.set_error = sys::DISPLAY_ERROR_ILLEGAL_ARGUMENT; });
  EXPECT_FALSE(core().set_privacy_mode(false));
  // The exact list also shows that display 2's saved tables were dropped after the first round;
  // otherwise its "no longer online" line would appear again.
  EXPECT_THAT(lines(), ElementsAre("Failed to restore gamma for display (ID: 1, UUID: " + TEXT_A + ", error: 1001)"));
  // ColorSync settings are restored whatever happened, and the mode is off.
  EXPECT_EQ(displays_->color_sync_restores(), 2);
  EXPECT_TRUE(displays_->shows_system_tables(1));
  expect_all_off();
}

TEST_F(Switch, UuidTextIsTheStandardForm) {
  // The two arguments land in the first and the last byte. The 0x0F checks that a leading zero is
  // kept and the 0xAB that the letters are upper case.
  displays_->add_display(FakeDisplayServices::make_display(1, FakeDisplayServices::uuid_of(0xAB, 0x0F)));
  displays_->add_display(FakeDisplayServices::make_display(2, std::nullopt));
  EXPECT_EQ(core().CopyDisplayUUIDString(1), "AB000000-0000-0000-0000-00000000000F");
  // Failure is reported as an empty string, whether the display has no UUID, the ID is unknown or
  // the text cannot be made.
  EXPECT_EQ(core().CopyDisplayUUIDString(2), "");
  EXPECT_EQ(core().CopyDisplayUUIDString(9), "");
  displays_->uuid_string_fails = true;
  EXPECT_EQ(core().CopyDisplayUUIDString(1), "");
}

// Uses the free function and the shared core instead of the fixture's fakes. The switch-on fails
// at the tap, and the switch-off still returns true because the mode was never on.
TEST(ThisSystem, HasNothingToBlackOutAndNoInputToTap) {
  zeb_common::log::Capture capture;
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_THAT(capture.messages(pmc::LOG_TARGET),
              ElementsAre("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."));
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_FALSE(pmc::privacy_mode_core().is_active());
}

}  // namespace
}  // namespace privacy_core_test
