#pragma once
// Test stand-in for the event taps: taps in memory that deliver an event to
// their callback only while they are enabled and their source is in the main
// run loop, and only for the types of their mask; the system disabling a tap
// by time-out or for user input; a log of every call, and of calls made off
// the main thread when a main queue is given.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/event_taps.hpp"
#include "libs/platform/fake/call_log.hpp"
#include "libs/platform/main_queue.hpp"

namespace sys::fake {

class FakeEventTaps final : public EventTaps {
 public:
  // What create_tap was given, and the tap's state.
  struct TapRecord {
    EventTapLocation location{};
    EventTapPlacement placement{};
    EventTapOptions options{};
    EventMask mask = 0;
    EventTapCallback callback = nullptr;
    void* user_info = nullptr;
    bool enabled = false;
    bool in_run_loop = false;
    bool released = false;
  };

  explicit FakeEventTaps(const MainQueue* main_queue = nullptr) : main_queue_(main_queue) {}

  // Settings, read at each call.
  bool refuse_tap = false;
  bool refuse_source = false;

  // Hands an event from the hardware to the live tap: the event as it goes on
  // (the callback's result), or null when dropped. Without a live, enabled,
  // scheduled tap of a matching mask the event goes on untouched.
  Event* deliver(EventType type, Event& event) {
    EventTapCallback callback = nullptr;
    void* user_info = nullptr;
    {
      std::lock_guard lock(mutex_);
      const TapRecord* tap = live_locked();
      if (!tap || !tap->enabled || !tap->in_run_loop || (tap->mask & event_mask_bit(type)) == 0) return &event;
      callback = tap->callback;
      user_info = tap->user_info;
    }
    return callback(nullptr, type, &event, user_info);
  }
  // The system disables the live tap and tells its callback; false without one.
  bool disable(EventType why) {
    EventTapCallback callback = nullptr;
    void* user_info = nullptr;
    {
      std::lock_guard lock(mutex_);
      TapRecord* tap = live_locked();
      if (!tap) return false;
      tap->enabled = false;
      calls_.add(why == EventType::TapDisabledByTimeout ? "disabled by timeout" : "disabled by user input");
      callback = tap->callback;
      user_info = tap->user_info;
    }
    PlainEvent notice;
    callback(nullptr, why, &notice, user_info);
    return true;
  }

  // The tap made last and not yet released.
  std::optional<TapRecord> live_tap() const {
    std::lock_guard lock(mutex_);
    const TapRecord* tap = live_locked();
    return tap ? std::optional(*tap) : std::nullopt;
  }
  std::size_t taps_created() const {
    std::lock_guard lock(mutex_);
    return taps_.size();
  }
  std::vector<std::string> calls() const { return calls_.calls(); }
  void clear_calls() { calls_.clear(); }
  // Calls that were made on a thread other than the main queue's.
  int off_main_thread_calls() const {
    std::lock_guard lock(mutex_);
    return off_main_;
  }

  std::unique_ptr<EventTap> create_tap(EventTapLocation location, EventTapPlacement placement, EventTapOptions options,
                                       EventMask mask, EventTapCallback callback, void* user_info) override {
    std::lock_guard lock(mutex_);
    note_locked("create_tap");
    if (refuse_tap) return nullptr;
    taps_.push_back({location, placement, options, mask, callback, user_info});
    return std::make_unique<Tap>(*this, taps_.size() - 1);
  }
  void enable(EventTap& tap, bool enable) override {
    std::lock_guard lock(mutex_);
    note_locked(enable ? "enable" : "disable");
    taps_[index_of(tap)].enabled = enable;
  }
  std::unique_ptr<RunLoopSource> create_run_loop_source(EventTap& tap, std::int64_t order) override {
    std::lock_guard lock(mutex_);
    note_locked("create_source " + std::to_string(order));
    if (refuse_source) return nullptr;
    return std::make_unique<Source>(*this, index_of(tap));
  }
  void add_to_main_run_loop(RunLoopSource& source) override {
    std::lock_guard lock(mutex_);
    note_locked("add_source");
    taps_[static_cast<Source&>(source).index].in_run_loop = true;
  }
  void remove_from_main_run_loop(RunLoopSource& source) override {
    std::lock_guard lock(mutex_);
    note_locked("remove_source");
    taps_[static_cast<Source&>(source).index].in_run_loop = false;
  }

 private:
  class Tap final : public EventTap {
   public:
    Tap(FakeEventTaps& owner, std::size_t index) : owner(owner), index(index) {}
    ~Tap() override {
      std::lock_guard lock(owner.mutex_);
      owner.note_locked("release_tap");
      owner.taps_[index].released = true;
    }
    FakeEventTaps& owner;
    std::size_t index;
  };
  class Source final : public RunLoopSource {
   public:
    Source(FakeEventTaps& owner, std::size_t index) : owner(owner), index(index) {}
    ~Source() override {
      std::lock_guard lock(owner.mutex_);
      owner.note_locked("release_source");
    }
    FakeEventTaps& owner;
    std::size_t index;
  };

  static std::size_t index_of(EventTap& tap) { return static_cast<Tap&>(tap).index; }
  const TapRecord* live_locked() const {
    if (taps_.empty() || taps_.back().released) return nullptr;
    return &taps_.back();
  }
  TapRecord* live_locked() {
    if (taps_.empty() || taps_.back().released) return nullptr;
    return &taps_.back();
  }
  void note_locked(std::string call) {
    calls_.add(std::move(call));
    if (main_queue_ && !main_queue_->is_main_thread()) ++off_main_;
  }

  const MainQueue* main_queue_;
  mutable std::mutex mutex_;
  std::vector<TapRecord> taps_;
  CallLog calls_;
  int off_main_ = 0;
};

}  // namespace sys::fake
