#pragma once
// Test stand-in for the display services: displays in memory, each with an
// optional UUID, a gamma capacity, its current tables and the tables the
// system would restore; failures that a test switches on per call and per
// display; reconfiguration events delivered to the registered callbacks; a log
// of every call.
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/platform/display_services.hpp"
#include "libs/platform/fake/call_log.hpp"

namespace sys::fake {

class FakeDisplayServices final : public DisplayServices {
 public:
  struct Display {
    DisplayId id = 0;
    std::optional<DisplayUuid> uuid;
    std::uint32_t capacity = 256;
    // The tables the display shows, and those the system restores on its own.
    GammaTables current;
    GammaTables system;
    // Failures of this display's calls, read at each call (0: none).
    DisplayError get_error = DISPLAY_SUCCESS;
    DisplayError set_error = DISPLAY_SUCCESS;
    // The results of the next sets, in order; after them set_error holds.
    std::deque<DisplayError> next_set_results;
    // When set, a read reports this many samples instead of the tables' own.
    std::optional<std::uint32_t> reported_samples;
  };

  // A display with a rising ramp of `samples` entries per colour.
  static Display make_display(DisplayId id, std::optional<DisplayUuid> uuid, std::uint32_t samples = 256) {
    Display d;
    d.id = id;
    d.uuid = uuid;
    d.capacity = samples;
    d.system.sample_count = samples;
    for (std::uint32_t i = 0; i < samples; ++i) {
      float v = samples > 1 ? static_cast<float>(i) / static_cast<float>(samples - 1) : 1.0F;
      d.system.red.push_back(v);
      d.system.green.push_back(v * 0.9F);
      d.system.blue.push_back(v * 0.8F);
    }
    d.current = d.system;
    return d;
  }
  static DisplayUuid uuid_of(std::uint8_t first, std::uint8_t last = 0) {
    DisplayUuid u{};
    u[0] = first;
    u[15] = last;
    return u;
  }

  // Failures of the whole service, read at each call.
  std::optional<DisplayError> count_error;
  std::optional<DisplayError> list_error;
  bool uuid_string_fails = false;

  void add_display(Display display) {
    std::lock_guard lock(mutex_);
    displays_.push_back(std::move(display));
  }
  void remove_display(DisplayId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(displays_, [id](const Display& d) { return d.id == id; });
  }
  // Changes a display in place; false when it is not online.
  template <class F>
  bool with_display(DisplayId id, F&& change) {
    std::lock_guard lock(mutex_);
    Display* d = find(id);
    if (!d) return false;
    std::forward<F>(change)(*d);
    return true;
  }
  std::optional<Display> display(DisplayId id) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : displays_) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }
  // Every sample of every table is zero.
  bool blacked_out(DisplayId id) const {
    auto d = display(id);
    if (!d) return false;
    auto zero = [](const std::vector<float>& t) {
      return std::all_of(t.begin(), t.end(), [](float v) { return v == 0.0F; });
    };
    return !d->current.red.empty() && zero(d->current.red) && zero(d->current.green) && zero(d->current.blue);
  }
  // The display shows the tables the system would restore.
  bool shows_system_tables(DisplayId id) const {
    auto d = display(id);
    return d && d->current.red == d->system.red && d->current.green == d->system.green &&
           d->current.blue == d->system.blue;
  }
  // The system puts a display's own tables back by itself (as after a mode
  // change).
  void system_restores(DisplayId id) {
    with_display(id, [](Display& d) { d.current = d.system; });
  }

  // Delivers one reconfiguration event to every registered callback, on the
  // calling thread.
  void reconfigure(DisplayId id, std::uint32_t flags) {
    std::vector<std::pair<DisplayReconfigurationCallbackFn, void*>> callbacks;
    {
      std::lock_guard lock(mutex_);
      callbacks = callbacks_;
    }
    for (auto& [callback, user_info] : callbacks) callback(id, flags, user_info);
  }
  std::size_t registered_callbacks() const {
    std::lock_guard lock(mutex_);
    return callbacks_.size();
  }
  int color_sync_restores() const {
    std::lock_guard lock(mutex_);
    return color_sync_restores_;
  }
  std::vector<std::string> calls() const { return calls_.calls(); }
  void clear_calls() { calls_.clear(); }

  std::expected<std::uint32_t, DisplayError> online_display_count() override {
    std::lock_guard lock(mutex_);
    calls_.add("count");
    if (count_error) return std::unexpected(*count_error);
    return static_cast<std::uint32_t>(displays_.size());
  }
  std::expected<std::vector<DisplayId>, DisplayError> online_display_list(std::uint32_t max) override {
    std::lock_guard lock(mutex_);
    calls_.add("list " + std::to_string(max));
    if (list_error) return std::unexpected(*list_error);
    std::vector<DisplayId> ids;
    for (const auto& d : displays_) {
      if (ids.size() == max) break;
      ids.push_back(d.id);
    }
    return ids;
  }
  std::optional<DisplayUuid> create_uuid(DisplayId id) override {
    std::lock_guard lock(mutex_);
    calls_.add("uuid " + std::to_string(id));
    Display* d = find(id);
    return d ? d->uuid : std::nullopt;
  }
  std::optional<std::string> uuid_string(const DisplayUuid& uuid) override {
    std::lock_guard lock(mutex_);
    if (uuid_string_fails) return std::nullopt;
    return uuid_text(uuid);
  }
  std::uint32_t gamma_table_capacity(DisplayId id) override {
    std::lock_guard lock(mutex_);
    calls_.add("capacity " + std::to_string(id));
    Display* d = find(id);
    return d ? d->capacity : 0;
  }
  std::expected<GammaTables, DisplayError> get_transfer_by_table(DisplayId id, std::uint32_t capacity) override {
    std::lock_guard lock(mutex_);
    calls_.add("get " + std::to_string(id) + " " + std::to_string(capacity));
    Display* d = find(id);
    if (!d) return std::unexpected(DISPLAY_ERROR_ILLEGAL_ARGUMENT);
    if (d->get_error != DISPLAY_SUCCESS) return std::unexpected(d->get_error);
    GammaTables out;
    auto n = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(d->current.red.size()));
    out.red.assign(d->current.red.begin(), d->current.red.begin() + n);
    out.green.assign(d->current.green.begin(), d->current.green.begin() + n);
    out.blue.assign(d->current.blue.begin(), d->current.blue.begin() + n);
    // The caller's buffers hold `capacity` entries; what lies past the count is undefined.
    out.red.resize(capacity, -1.0F);
    out.green.resize(capacity, -1.0F);
    out.blue.resize(capacity, -1.0F);
    out.sample_count = d->reported_samples.value_or(n);
    return out;
  }
  DisplayError set_transfer_by_table(DisplayId id, std::span<const float> red, std::span<const float> green,
                                     std::span<const float> blue) override {
    std::lock_guard lock(mutex_);
    calls_.add("set " + std::to_string(id) + " " + std::to_string(red.size()));
    Display* d = find(id);
    if (!d) return DISPLAY_ERROR_ILLEGAL_ARGUMENT;
    DisplayError result = d->set_error;
    if (!d->next_set_results.empty()) {
      result = d->next_set_results.front();
      d->next_set_results.pop_front();
    }
    if (result != DISPLAY_SUCCESS) return result;
    if (red.size() != green.size() || red.size() != blue.size()) return DISPLAY_ERROR_ILLEGAL_ARGUMENT;
    d->current.red.assign(red.begin(), red.end());
    d->current.green.assign(green.begin(), green.end());
    d->current.blue.assign(blue.begin(), blue.end());
    d->current.sample_count = static_cast<std::uint32_t>(red.size());
    return DISPLAY_SUCCESS;
  }
  void restore_color_sync_settings() override {
    std::lock_guard lock(mutex_);
    calls_.add("color_sync");
    ++color_sync_restores_;
    for (auto& d : displays_) d.current = d.system;
  }
  void register_reconfiguration_callback(DisplayReconfigurationCallbackFn callback, void* user_info) override {
    std::lock_guard lock(mutex_);
    calls_.add("register");
    callbacks_.emplace_back(callback, user_info);
  }
  void remove_reconfiguration_callback(DisplayReconfigurationCallbackFn callback, void* user_info) override {
    std::lock_guard lock(mutex_);
    calls_.add("unregister");
    auto it = std::find(callbacks_.begin(), callbacks_.end(), std::pair(callback, user_info));
    if (it != callbacks_.end()) callbacks_.erase(it);
  }

 private:
  Display* find(DisplayId id) {
    for (auto& d : displays_) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<Display> displays_;
  std::vector<std::pair<DisplayReconfigurationCallbackFn, void*>> callbacks_;
  CallLog calls_;
  int color_sync_restores_ = 0;
};

}  // namespace sys::fake
