/*
 * Builds keyboard events as plain objects in memory on a system with nowhere to send them. Sources
 * and events can be created, and the source passed for an event is ignored. Posting fails as
 * unsupported, and the event is destroyed because post takes ownership of it.
 */
#include "libs/platform/keyboard_events.hpp"

namespace sys {

namespace {

class MemoryEventSource final : public EventSource {};

class LinuxKeyboardEvents final : public KeyboardEvents {
 public:
  std::shared_ptr<EventSource> create_source(EventSourceState) override {
    return std::make_shared<MemoryEventSource>();
  }
  std::unique_ptr<KeyboardEvent> create_keyboard_event(const EventSource*, std::uint16_t key_code,
                                                       bool key_down) override {
    return std::make_unique<PlainKeyboardEvent>(key_code, key_down, 0);
  }
  Result<void> post(EventTapLocation, std::unique_ptr<KeyboardEvent>) override {
    return fail(ErrorKind::Unsupported, "this system has no destination for keyboard events");
  }
};

}  // namespace

std::shared_ptr<KeyboardEvents> system_keyboard_events() {
  static auto* events = new std::shared_ptr<KeyboardEvents>(std::make_shared<LinuxKeyboardEvents>());
  return *events;
}

}  // namespace sys
