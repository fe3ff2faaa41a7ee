/*
 * Builds keyboard events in memory and, on post, copies what each one holds into a list that tests
 * read back. An event keeps the pointer of the source it was made from and leaves its key code,
 * flags and fields to a PlainKeyboardEvent. The mutex guards the lists and the counter, and the
 * readers return copies.
 */
#pragma once
// Test stand-in for the keyboard event services: sources and events in
// memory, either of which can be refused, and a record of every post.
#include <mutex>
#include <vector>

#include "libs/platform/keyboard_events.hpp"

namespace sys::fake {

class FakeKeyboardEvents final : public KeyboardEvents {
 public:
  struct Posted {
    EventTapLocation location;
    std::uint16_t key_code;
    bool key_down;
    EventFlags flags;
    std::int64_t user_data;  // field 42
    // Not owned: compare it with a source the test still holds, and don't dereference it once that
    // source may be gone.
    const EventSource* source;
  };

  // Settings, read at each call.
  bool refuse_source = false;
  bool refuse_event = false;
  EventFlags created_flags = 0;  // the flags a new event carries

  std::shared_ptr<EventSource> create_source(EventSourceState state) override {
    std::lock_guard lock(mutex_);
    // Recorded ahead of the refusal check, so refused requests are listed too.
    source_states_.push_back(state);
    if (refuse_source) return nullptr;
    return std::make_shared<Source>();
  }
  std::unique_ptr<KeyboardEvent> create_keyboard_event(const EventSource* source, std::uint16_t key_code,
                                                       bool key_down) override {
    std::lock_guard lock(mutex_);
    // Counts attempts: two calls with refuse_event set still give 2.
    ++events_created_;
    if (refuse_event) return nullptr;
    return std::make_unique<Event>(source, key_code, key_down, created_flags);
  }
  Result<void> post(EventTapLocation location, std::unique_ptr<KeyboardEvent> event) override {
    // Another KeyboardEvent implementation gives null here and is recorded with a null source. The
    // event itself must not be null, as its fields are read below.
    const auto* own = dynamic_cast<const Event*>(event.get());
    std::lock_guard lock(mutex_);
    // The key code comes from its field, so a change made after creation shows; the cast keeps the
    // low 16 bits, so 65537 is recorded as 1.
    posted_.push_back({location, static_cast<std::uint16_t>(event->integer_value_field(EVENT_FIELD_KEYBOARD_KEYCODE)),
                       event->key_down(), event->flags(), event->integer_value_field(EVENT_FIELD_SOURCE_USER_DATA),
                       own ? own->source() : nullptr});
    return {};
  }

  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<EventSourceState> source_states() const {
    std::lock_guard lock(mutex_);
    return source_states_;
  }
  int events_created() const {
    std::lock_guard lock(mutex_);
    return events_created_;
  }

 private:
  class Source final : public EventSource {};
  class Event final : public KeyboardEvent {
   public:
    Event(const EventSource* source, std::uint16_t key_code, bool key_down, EventFlags flags)
        : source_(source), plain_(key_code, key_down, flags) {}
    bool key_down() const override { return plain_.key_down(); }
    EventFlags flags() const override { return plain_.flags(); }
    void set_flags(EventFlags flags) override { plain_.set_flags(flags); }
    std::int64_t integer_value_field(std::uint32_t field) const override { return plain_.integer_value_field(field); }
    void set_integer_value_field(std::uint32_t field, std::int64_t value) override {
      plain_.set_integer_value_field(field, value);
    }
    const EventSource* source() const { return source_; }

   private:
    const EventSource* source_;
    PlainKeyboardEvent plain_;
  };

  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
  std::vector<EventSourceState> source_states_;
  int events_created_ = 0;
};

}  // namespace sys::fake
