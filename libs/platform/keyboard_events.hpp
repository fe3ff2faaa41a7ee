#pragma once
// Synthetic keyboard events: an event source, keyboard events made from it,
// their flags and integer fields, and posting them into the system's event
// stream at a given location.
//
// macOS: create_source is CGEventSourceCreate(state) (null on failure);
// create_keyboard_event is CGEventCreateKeyboardEvent(source, key code,
// key_down) (the source may be null; null on failure); KeyboardEvent wraps the
// CGEventRef (flags: CGEventGetFlags/CGEventSetFlags; fields:
// CGEventGetIntegerValueField/CGEventSetIntegerValueField; the destructor is
// CFRelease); post is CGEventPost(location, event), which cannot fail; the
// source's destructor is CFRelease.
//
// Linux: a root service has no desktop to post into. Sources and events are
// kept in memory (flags 0 when created); post reports Unsupported and drops
// the event.
#include <cstdint>
#include <map>
#include <memory>

#include "libs/platform/error.hpp"

namespace sys {

using EventFlags = std::uint64_t;

// CGEventSourceStateID.
enum class EventSourceState : std::int32_t { Private = -1, CombinedSession = 0, HidSystem = 1 };
// CGEventTapLocation: where an event enters the stream.
enum class EventTapLocation : std::uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

// CGEventField numbers used by this program.
inline constexpr std::uint32_t EVENT_FIELD_KEYBOARD_KEYCODE = 9;
// Free for the poster's own use; it marks events this program injected.
inline constexpr std::uint32_t EVENT_FIELD_SOURCE_USER_DATA = 42;
// The EventSourceState of the source that made the event (HidSystem for
// events from the hardware).
inline constexpr std::uint32_t EVENT_FIELD_EVENT_SOURCE_STATE_ID = 45;

// An event source; released when the last holder lets go.
class EventSource {
 public:
  virtual ~EventSource() = default;
};

// Any event of the stream (a CGEventRef): its integer fields.
class Event {
 public:
  virtual ~Event() = default;
  // 0 for a field never set (the key code field holds the event's key code).
  virtual std::int64_t integer_value_field(std::uint32_t field) const = 0;
  virtual void set_integer_value_field(std::uint32_t field, std::int64_t value) = 0;
};

// One created keyboard event; released when destroyed.
class KeyboardEvent : public Event {
 public:
  virtual bool key_down() const = 0;
  virtual EventFlags flags() const = 0;
  virtual void set_flags(EventFlags flags) = 0;
};

// An event held in memory: what Linux and the test fake create.
class PlainKeyboardEvent final : public KeyboardEvent {
 public:
  PlainKeyboardEvent(std::uint16_t key_code, bool key_down, EventFlags flags) : key_down_(key_down), flags_(flags) {
    fields_[EVENT_FIELD_KEYBOARD_KEYCODE] = key_code;
  }
  bool key_down() const override { return key_down_; }
  EventFlags flags() const override { return flags_; }
  void set_flags(EventFlags flags) override { flags_ = flags; }
  std::int64_t integer_value_field(std::uint32_t field) const override {
    auto it = fields_.find(field);
    return it == fields_.end() ? 0 : it->second;
  }
  void set_integer_value_field(std::uint32_t field, std::int64_t value) override { fields_[field] = value; }

 private:
  bool key_down_;
  EventFlags flags_;
  std::map<std::uint32_t, std::int64_t> fields_;
};

class KeyboardEvents {
 public:
  virtual ~KeyboardEvents() = default;
  // Null when the system refuses a source.
  virtual std::shared_ptr<EventSource> create_source(EventSourceState state) = 0;
  // Null when no event can be made. `source` may be null.
  virtual std::unique_ptr<KeyboardEvent> create_keyboard_event(const EventSource* source, std::uint16_t key_code,
                                                               bool key_down) = 0;
  // Posts the event and releases it.
  virtual Result<void> post(EventTapLocation location, std::unique_ptr<KeyboardEvent> event) = 0;
};

// The system's event services, made on first use.
std::shared_ptr<KeyboardEvents> system_keyboard_events();

}  // namespace sys
