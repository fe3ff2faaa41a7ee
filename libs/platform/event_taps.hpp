#pragma once
// Event taps: a callback that sees the events of the chosen types on their way
// into the event stream, and may let each through, replace it or drop it.
// A tap delivers through a run-loop source that must be added to the main run
// loop; the system disables a tap whose callback is too slow (time-out) or
// when the user asks for it (secure input), and tells the callback so with the
// two TapDisabled types.
//
// macOS: create_tap is CGEventTapCreate(location, placement, options, mask,
// callback, user info) (null on failure, e.g. without the accessibility
// right); enable is CGEventTapEnable; create_run_loop_source is
// CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, order);
// add_to_main_run_loop and remove_from_main_run_loop are CFRunLoopAddSource and
// CFRunLoopRemoveSource on CFRunLoopGetMain() in kCFRunLoopCommonModes; the
// destructors of EventTap and RunLoopSource are CFRelease. The callback reads
// an event's fields with CGEventGetIntegerValueField (Event of
// keyboard_events.hpp) and returns the event, or null to drop it. Every call
// but the callback's own field reads is made on the main thread.
//
// Linux: a root service has no input stream to tap; create_tap fails.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

#include "libs/platform/keyboard_events.hpp"

namespace sys {

// CGEventType values a tap sees.
enum class EventType : std::uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  TabletPointer = 23,
  TabletProximity = 24,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

// CGEventMask: bit n stands for event type n.
using EventMask = std::uint64_t;
constexpr EventMask event_mask_bit(EventType type) {
  auto n = static_cast<std::uint32_t>(type);
  return n < 64 ? EventMask{1} << n : 0;
}

// CGEventTapPlacement and CGEventTapOptions.
enum class EventTapPlacement : std::uint32_t { HeadInsert = 0, TailAppend = 1 };
enum class EventTapOptions : std::uint32_t { Default = 0, ListenOnly = 1 };

// The tap proxy handed to the callback; this program does not use it.
using EventTapProxy = void*;
// Returns `event` to let it through, or null to drop it.
using EventTapCallback = Event* (*)(EventTapProxy proxy, EventType type, Event* event, void* user_info);

// A created tap (a mach port); released when destroyed.
class EventTap {
 public:
  virtual ~EventTap() = default;
};
// The run-loop source of a tap; released when destroyed.
class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
};

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // Null when the system refuses the tap.
  virtual std::unique_ptr<EventTap> create_tap(EventTapLocation location, EventTapPlacement placement,
                                               EventTapOptions options, EventMask mask, EventTapCallback callback,
                                               void* user_info) = 0;
  virtual void enable(EventTap& tap, bool enable) = 0;
  // Null when the system refuses the source.
  virtual std::unique_ptr<RunLoopSource> create_run_loop_source(EventTap& tap, std::int64_t order) = 0;
  virtual void add_to_main_run_loop(RunLoopSource& source) = 0;
  virtual void remove_from_main_run_loop(RunLoopSource& source) = 0;
};

// An event held in memory: its fields only.
class PlainEvent final : public Event {
 public:
  PlainEvent() = default;
  PlainEvent(std::initializer_list<std::pair<const std::uint32_t, std::int64_t>> fields) : fields_(fields) {}
  std::int64_t integer_value_field(std::uint32_t field) const override {
    auto it = fields_.find(field);
    return it == fields_.end() ? 0 : it->second;
  }
  void set_integer_value_field(std::uint32_t field, std::int64_t value) override { fields_[field] = value; }

 private:
  std::map<std::uint32_t, std::int64_t> fields_;
};

// The system's event taps, made on first use.
std::shared_ptr<EventTaps> system_event_taps();

}  // namespace sys
