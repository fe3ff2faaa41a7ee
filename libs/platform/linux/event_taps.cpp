/*
 * Implements event taps as absent: creating a tap or a run loop source gives null, and the other
 * calls do nothing. Callers must check for null before passing a tap or source on by reference.
 */
#include "libs/platform/event_taps.hpp"

namespace sys {

namespace {

class LinuxEventTaps final : public EventTaps {
 public:
  std::unique_ptr<EventTap> create_tap(EventTapLocation, EventTapPlacement, EventTapOptions, EventMask,
                                       EventTapCallback, void*) override {
    return nullptr;
  }
  void enable(EventTap&, bool) override {}
  std::unique_ptr<RunLoopSource> create_run_loop_source(EventTap&, std::int64_t) override { return nullptr; }
  void add_to_main_run_loop(RunLoopSource&) override {}
  void remove_from_main_run_loop(RunLoopSource&) override {}
};

}  // namespace

std::shared_ptr<EventTaps> system_event_taps() {
  static auto* taps = new std::shared_ptr<EventTaps>(std::make_shared<LinuxEventTaps>());
  return *taps;
}

}  // namespace sys
