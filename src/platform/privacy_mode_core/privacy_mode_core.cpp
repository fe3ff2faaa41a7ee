/*
 * Blacks out the online displays by loading all-zero gamma tables and drops hardware input with an
 * event tap until the mode is switched off. MacSetPrivacyMode reaches one process-wide core, whose
 * set_privacy_mode runs switch_on or switch_off on the main queue. While the mode is active,
 * display reconfiguration callbacks darken new displays and start a timed monitor that darkens
 * them again if the system restores their gamma. The original tables stay in state_.saved_gamma,
 * keyed by display UUID, until the mode ends. A display that cannot be darkened during the mode
 * leads to a deferred shutdown, so the screens do not stay half covered.
 */
#include "src/platform/privacy_mode_core/privacy_mode_core.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "src/platform/privacy_mode_core/system_log_sink.hpp"

namespace libquillmar::platform::privacy_mode_core {

namespace {

// Milliseconds of an absolute time, as an unsigned integer (0 before 2001).
std::uint64_t to_ms(double seconds) {
  double ms = seconds * 1000.0;
  // Written as a negated comparison so that NaN also ends up here; converting it to an integer
  // would be undefined.
  if (!(ms > 0.0)) return 0;
  // The limit is 2^64 - 2048, the largest double below 2^64. Larger values do not fit the result
  // type, so they are capped; 1.5 seconds simply gives 1500.
  if (ms >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

constexpr std::chrono::nanoseconds MONITOR_INTERVAL = std::chrono::milliseconds(BLACKOUT_MONITOR_INTERVAL_MS);

}  // namespace

// The values are matched to the members of Services by position, so their order here must follow
// that type.
PrivacyModeCore::Services PrivacyModeCore::system_services() {
  return {&sys::main_queue(), sys::system_display_services(), sys::system_event_taps(),
          std::make_shared<LoggerSystemLog>(std::string(LOG_TARGET)), &sys::absolute_time_now};
}

PrivacyModeCore::PrivacyModeCore(Services services) : services_(std::move(services)) {}

PrivacyModeCore::~PrivacyModeCore() {
  // The system must not call back into a core that is gone.
  services_.displays->remove_reconfiguration_callback(&DisplayReconfigurationCallback, this);
}

bool PrivacyModeCore::set_privacy_mode(bool on) {
  bool result = false;
  // The lock is taken inside the block, not before the wait: a caller holding it while waiting for
  // the main thread would deadlock with a callback there that needs it. Capturing result by
  // reference works because run_sync returns after the block has run.
  services_.main_queue->run_sync([this, on, &result] {
    std::lock_guard lock(mutex_);
    result = on ? switch_on() : switch_off();
  });
  return result;
}

bool PrivacyModeCore::is_active() const {
  std::lock_guard lock(mutex_);
  return state_.active;
}

// Reads everything under one lock, so the fields describe the same moment; the tap is reported
// only as present or not.
BlackoutView PrivacyModeCore::view() const {
  std::lock_guard lock(mutex_);
  return {state_.active,           state_.shutdown_pending, state_.monitor_scheduled, state_.event_tap != nullptr,
          state_.monitor_start_ms, state_.saved_gamma};
}

std::uint64_t PrivacyModeCore::now_ms() const { return to_ms(services_.now()); }

// Returns an empty string on any failure, which callers treat as having no UUID. The text is the
// key of saved_gamma, and through it RestoreSavedGamma finds a display again even if its id has
// changed.
std::string PrivacyModeCore::CopyDisplayUUIDString(sys::DisplayId display) {
  auto uuid = services_.displays->create_uuid(display);
  if (!uuid) return {};
  auto text = services_.displays->uuid_string(*uuid);
  // The text must fit the buffer with its terminating zero.
  if (!text || text->size() >= sys::UUID_TEXT_BUFFER_SIZE) return {};
  return text->substr(0, text->find('\0'));
}

// Stores red, then green, then blue in one vector, each cut to the shortest count n, so the size
// is always 3 * n. 256 samples per channel give 768 floats, and RestoreSavedGamma relies on these
// equal thirds.
std::optional<std::vector<float>> PrivacyModeCore::read_gamma(sys::DisplayId display, std::uint32_t capacity) {
  auto tables = services_.displays->get_transfer_by_table(display, capacity);
  if (!tables) return std::nullopt;
  std::size_t n = std::min<std::size_t>(
      {tables->sample_count, capacity, tables->red.size(), tables->green.size(), tables->blue.size()});
  // No samples: nothing that could put the display back.
  if (n == 0) return std::nullopt;
  std::vector<float> saved;
  saved.reserve(3 * n);
  saved.insert(saved.end(), tables->red.begin(), tables->red.begin() + static_cast<std::ptrdiff_t>(n));
  saved.insert(saved.end(), tables->green.begin(), tables->green.begin() + static_cast<std::ptrdiff_t>(n));
  saved.insert(saved.end(), tables->blue.begin(), tables->blue.begin() + static_cast<std::ptrdiff_t>(n));
  return saved;
}

sys::DisplayError PrivacyModeCore::set_zero_gamma(sys::DisplayId display, std::uint32_t capacity) {
  std::vector<float> zeros(capacity, 0.0F);
  return services_.displays->set_transfer_by_table(display, zeros, zeros, zeros);
}

// All or nothing: either every online display goes dark and active is set, or whatever was started
// is taken back. The tap comes first because a failure there leaves nothing to undo.
bool PrivacyModeCore::switch_on() {
  auto& log = *services_.log;
  auto& displays = *services_.displays;
  if (state_.active) return true;
  if (!CreateEventTapBlock()) return false;
  // on_reconfiguration ignores changes until active is set, so a failed switch-on does not react
  // to them.
  displays.register_reconfiguration_callback(&DisplayReconfigurationCallback, this);

  auto online = sys::list_online_displays(displays);
  if (!online) {
    sys::system_log(log, "MacSetPrivacyMode: Failed to list online displays (error: %d)", online.error());
    undo_switch_on(true);
    return false;
  }
  // With no display there is nothing to darken, yet the mode counts as on; one attached later is
  // handled by on_reconfiguration.
  if (online->empty()) {
    state_.active = true;
    return true;
  }

  std::uint32_t attempts = 0;
  std::uint32_t successes = 0;
  for (sys::DisplayId d : *online) {
    std::string uuid = CopyDisplayUUIDString(d);
    if (uuid.empty()) {
      sys::system_log(log, "MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all displays",
                      d);
      undo_switch_on(false);
      return false;
    }
    // The tables must be saved before set_zero_gamma runs, or the zeros would be kept as the
    // display's original look.
    if (!state_.saved_gamma.contains(uuid)) {
      std::uint32_t capacity = displays.gamma_table_capacity(d);
      if (capacity == 0) {
        sys::system_log(log, "MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not supported", d,
                        uuid.c_str());
      } else if (auto saved = read_gamma(d, capacity)) {
        state_.saved_gamma.emplace(uuid, std::move(*saved));
      } else {
        sys::system_log(log, "MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)", d, uuid.c_str());
      }
    }
    // Every display counts: one that cannot be blacked out stays visible.
    ++attempts;
    // Without saved tables the display could not be put back, so it is left alone. It has already
    // been counted as an attempt, which makes the switch-on fail.
    if (!state_.saved_gamma.contains(uuid)) continue;
    std::uint32_t capacity = displays.gamma_table_capacity(d);
    if (capacity == 0) {
      sys::system_log(log, "MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for blackout", d,
                      uuid.c_str());
      continue;
    }
    sys::DisplayError error = set_zero_gamma(d, capacity);
    if (error == sys::DISPLAY_SUCCESS) {
      ++successes;
    } else {
      sys::system_log(log, "MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)", d,
                      uuid.c_str(), error);
    }
  }
  // successes cannot exceed attempts, so this means that all displays went dark. With two displays
  // and one unreadable table it is 1 against 2, and the first display is restored too.
  if (successes >= attempts) {
    state_.active = true;
    return true;
  }
  sys::system_log(log, "MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", successes, attempts);
  undo_switch_on(true);
  return false;
}

// Takes back a partial switch-on; active is still false and needs no reset. The system-wide color
// reset is used only if a saved table could not be written back. Clearing saved_gamma makes the
// next switch-on read fresh tables.
void PrivacyModeCore::undo_switch_on(bool log_fallback) {
  services_.displays->remove_reconfiguration_callback(&DisplayReconfigurationCallback, this);
  RemoveEventTap();
  if (!RestoreSavedGamma()) {
    if (log_fallback) {
      sys::system_log(*services_.log,
                      "Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings "
                      "as fallback");
    }
    services_.displays->restore_color_sync_settings();
  }
  state_.saved_gamma.clear();
}

// The mode ends even when a display could not be restored; the result only reports whether the
// saved tables went back. The callback is removed first. Unlike in undo_switch_on, the color reset
// runs every time.
bool PrivacyModeCore::switch_off() {
  if (!state_.active) return true;
  services_.displays->remove_reconfiguration_callback(&DisplayReconfigurationCallback, this);
  RemoveEventTap();
  bool result = RestoreSavedGamma();
  services_.displays->restore_color_sync_settings();
  state_.saved_gamma.clear();
  state_.active = false;
  // Cancels a shutdown that is still queued: ExecuteDeferredShutdown checks this flag before it
  // acts.
  state_.shutdown_pending = false;
  state_.monitor_scheduled = false;
  state_.monitor_start_ms = 0;
  return result;
}

// The tap delivers events only through a run loop source, so both are needed. They move into
// state_ once both exist, which leaves it unchanged on failure, and the tap is enabled last, when
// state_ already holds it.
bool PrivacyModeCore::CreateEventTapBlock() {
  if (state_.event_tap) return true;
  auto& taps = *services_.event_taps;
  auto tap = taps.create_tap(sys::EventTapLocation::Hid, sys::EventTapPlacement::HeadInsert,
                             sys::EventTapOptions::Default, BLOCKED_EVENT_MASK, &EventTapCallback, this);
  std::unique_ptr<sys::RunLoopSource> source;
  if (tap) source = taps.create_run_loop_source(*tap, 0);
  if (!source) {
    sys::system_log(*services_.log, "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  taps.add_to_main_run_loop(*source);
  state_.event_tap = std::move(tap);
  state_.run_loop_source = std::move(source);
  taps.enable(*state_.event_tap, true);
  return true;
}

void PrivacyModeCore::RemoveEventTap() {
  // Reached on the main thread only, where run_sync runs the block at once.
  services_.main_queue->run_sync([this] { RemoveEventTapBlock(); });
}

// Takes the tap down in reverse order: stop it, detach its source from the run loop, then release
// source and tap. A second call finds no tap and returns.
void PrivacyModeCore::RemoveEventTapBlock() {
  if (!state_.event_tap) return;
  auto& taps = *services_.event_taps;
  taps.enable(*state_.event_tap, false);
  if (state_.run_loop_source) taps.remove_from_main_run_loop(*state_.run_loop_source);
  state_.run_loop_source.reset();
  state_.event_tap.reset();
}

// Returning the event lets it continue to the system and its applications, while returning null
// drops it. The system also calls this to report that it has disabled the tap; unless it is
// enabled again, hardware input would get through.
sys::Event* PrivacyModeCore::EventTapCallback(sys::EventTapProxy, sys::EventType type, sys::Event* event,
                                              void* user_info) {
  auto* core = static_cast<PrivacyModeCore*>(user_info);
  if (type == sys::EventType::TapDisabledByUserInput || type == sys::EventType::TapDisabledByTimeout) {
    sys::system_log(*core->services_.log, type == sys::EventType::TapDisabledByUserInput
                                              ? "EventTap was disabled by user input, re-enabling"
                                              : "EventTap was disabled by timeout, re-enabling");
    // The tap is only ever changed on the main thread, where this runs.
    if (core->state_.event_tap) core->services_.event_taps->enable(*core->state_.event_tap, true);
    return event;
  }
  if (!event) return event;
  // Either condition lets an event pass: it carries the tag, or its source state is not that of
  // the HID system, as with events posted by software. What remains is input from the hardware
  // itself.
  if (event->integer_value_field(sys::EVENT_FIELD_SOURCE_USER_DATA) == INJECTED_EVENT_TAG ||
      event->integer_value_field(sys::EVENT_FIELD_EVENT_SOURCE_STATE_ID) != HID_SYSTEM_SOURCE_STATE) {
    return event;
  }
  return nullptr;
}

void PrivacyModeCore::DisplayReconfigurationCallback(sys::DisplayId display, std::uint32_t flags, void* user_info) {
  static_cast<PrivacyModeCore*>(user_info)->on_reconfiguration(display, flags);
}

void PrivacyModeCore::on_reconfiguration(sys::DisplayId d, std::uint32_t flags) {
  // macOS calls once before a change and again after it; only the second call describes the new
  // arrangement.
  if (flags & sys::DISPLAY_BEGIN_CONFIGURATION) return;
  auto& log = *services_.log;
  // The helpers called below do not lock for themselves; they count on this lock being held.
  std::lock_guard lock(mutex_);
  if (!state_.active) return;
  if (flags & sys::DISPLAY_ADDED) {
    sys::system_log(log, "Display %u added during privacy mode, applying blackout", d);
    std::string uuid = CopyDisplayUUIDString(d);
    if (uuid.empty()) {
      sys::system_log(log, "Failed to get UUID for newly added display %u, exiting privacy mode", d);
      RequestPrivacyModeShutdown("Failed to get UUID for newly added display");
      return;
    }
    // A display that comes back under a known UUID keeps the tables saved first, since those read
    // now might already be dark.
    if (!state_.saved_gamma.contains(uuid)) {
      std::uint32_t capacity = services_.displays->gamma_table_capacity(d);
      if (capacity == 0) {
        sys::system_log(
            log,
            "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table capacity, exiting privacy mode",
            d, uuid.c_str());
        RequestPrivacyModeShutdown("Newly added display has zero gamma table capacity");
        return;
      }
      auto saved = read_gamma(d, capacity);
      if (!saved) {
        sys::system_log(
            log,
            "DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: %s), exiting privacy mode",
            d, uuid.c_str());
        RequestPrivacyModeShutdown("Failed to get gamma table for newly added display");
        return;
      }
      state_.saved_gamma.emplace(uuid, std::move(*saved));
    }
    if (ApplyBlackoutToDisplay(d)) {
      // A fresh start time also prolongs a monitor that is already running, because each tick
      // reads it anew.
      state_.monitor_start_ms = now_ms();
      sys::system_log(log, "Starting blackout monitor: %s", "after new display added");
      ScheduleBlackoutMonitor();
    } else {
      sys::system_log(log,
                      "DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting privacy mode",
                      d, uuid.c_str());
      RequestPrivacyModeShutdown("Failed to blackout newly added display");
    }
  } else if (flags & sys::DISPLAY_REMOVED) {
    sys::system_log(log, "Display %u removed during privacy mode", d);
    state_.monitor_start_ms = now_ms();
    sys::system_log(log, "Starting blackout monitor: %s", "after display removal");
    ScheduleBlackoutMonitor();
  } else if (flags & sys::DISPLAY_SET_MODE) {
    sys::system_log(log, "Display %u mode changed during privacy mode, reapplying blackout", d);
    // No table is written here. The next monitor tick looks for lit tables and darkens the
    // displays then.
    state_.monitor_start_ms = now_ms();
    sys::system_log(log, "Starting blackout monitor: %s", "after display mode change");
    ScheduleBlackoutMonitor();
  }
}

// Saves nothing, so a display's own tables must already be in saved_gamma if they are to be
// restored later.
bool PrivacyModeCore::ApplyBlackoutToDisplay(sys::DisplayId d) {
  std::uint32_t capacity = services_.displays->gamma_table_capacity(d);
  if (capacity == 0) {
    sys::system_log(*services_.log,
                    "ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not supported", d);
    return false;
  }
  sys::DisplayError error = set_zero_gamma(d, capacity);
  if (error != sys::DISPLAY_SUCCESS) {
    sys::system_log(*services_.log, "ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", d, error);
  }
  return error == sys::DISPLAY_SUCCESS;
}

// Tries every saved entry even after a failure. A display that is no longer online is skipped
// without counting as one, and with nothing saved the result is true.
bool PrivacyModeCore::RestoreSavedGamma() {
  auto& log = *services_.log;
  auto& displays = *services_.displays;
  bool result = true;
  for (const auto& [uuid, samples] : state_.saved_gamma) {
    auto online = sys::list_online_displays(displays);
    if (!online) {
      // Not knowing where the display is, its tables stay dark.
      sys::system_log(log, "Failed to list online displays, cannot restore gamma for UUID %s (error: %d)", uuid.c_str(),
                      online.error());
      result = false;
      continue;
    }
    auto found = std::find_if(online->begin(), online->end(),
                              [&](sys::DisplayId d) { return CopyDisplayUUIDString(d) == uuid; });
    if (found == online->end()) {
      sys::system_log(log, "Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
      continue;
    }
    // Splits the vector back into the thirds read_gamma made: 768 floats give n = 256 and channels
    // starting at 0, 256 and 512.
    std::size_t n = samples.size() / 3;
    if (n == 0) continue;
    std::span<const float> all(samples);
    sys::DisplayError error =
        displays.set_transfer_by_table(*found, all.subspan(0, n), all.subspan(n, n), all.subspan(2 * n, n));
    if (error != sys::DISPLAY_SUCCESS) {
      sys::system_log(log, "Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", *found, uuid.c_str(),
                      error);
      result = false;
    }
  }
  return result;
}

// Called with mutex_ held from inside the display callback, so the work is queued:
// ExecuteDeferredShutdown needs the same lock and removes that callback. The pending flag keeps
// further failures from queuing it twice.
void PrivacyModeCore::RequestPrivacyModeShutdown(const char* reason) {
  if (state_.shutdown_pending) return;
  state_.shutdown_pending = true;
  sys::system_log(*services_.log, "Privacy mode shutdown requested: %s", reason);
  services_.main_queue->run_async([this] { ExecuteDeferredShutdown(); });
}

void PrivacyModeCore::ExecuteDeferredShutdown() {
  std::lock_guard lock(mutex_);
  // Both flags are checked again because switch_off may have run between the request and this
  // block.
  if (state_.shutdown_pending && state_.active) {
    sys::system_log(*services_.log, "Executing deferred privacy mode shutdown");
    services_.displays->remove_reconfiguration_callback(&DisplayReconfigurationCallback, this);
    RemoveEventTap();
    (void)RestoreSavedGamma();
    services_.displays->restore_color_sync_settings();
    state_.saved_gamma.clear();
    state_.active = false;
    state_.monitor_scheduled = false;
    state_.monitor_start_ms = 0;
  }
  state_.shutdown_pending = false;
}

// Keeps a single chain of ticks; while one is scheduled, callers have an effect only through
// monitor_start_ms.
void PrivacyModeCore::ScheduleBlackoutMonitor() {
  if (state_.monitor_scheduled) return;
  state_.monitor_scheduled = true;
  services_.main_queue->run_after(MONITOR_INTERVAL, [this] { BlackoutMonitorTick(); });
}

void PrivacyModeCore::BlackoutMonitorTick() {
  auto& displays = *services_.displays;
  std::lock_guard lock(mutex_);
  if (!state_.active) {
    state_.monitor_scheduled = false;
    return;
  }
  double now = services_.now();
  std::uint64_t start = state_.monitor_start_ms;

  bool restored = false;
  if (auto online = sys::list_online_displays(displays)) {
    for (sys::DisplayId d : *online) {
      std::uint32_t capacity = displays.gamma_table_capacity(d);
      if (capacity == 0) continue;
      auto samples = read_gamma(d, capacity);
      if (!samples) continue;
      // One sample above the threshold on one display is enough, and then all online displays are
      // darkened again, not just that one.
      if (std::any_of(samples->begin(), samples->end(), [](float v) { return v > GAMMA_RESTORED_THRESHOLD; })) {
        restored = true;
        break;
      }
    }
  }
  if (restored) {
    sys::system_log(*services_.log, "Gamma was restored by system, reapplying blackout");
    if (auto online = sys::list_online_displays(displays)) {
      for (sys::DisplayId d : *online) (void)ApplyBlackoutToDisplay(d);
    }
  }

  // Adding the period to start, rather than subtracting start from now, avoids unsigned
  // wrap-around if the clock has been set back. While ticks continue, monitor_scheduled stays
  // true.
  if (to_ms(now) < start + BLACKOUT_MONITOR_PERIOD_MS) {
    services_.main_queue->run_after(MONITOR_INTERVAL, [this] { BlackoutMonitorTick(); });
  } else {
    sys::system_log(*services_.log, "Blackout monitoring period ended");
    state_.monitor_scheduled = false;
  }
}

PrivacyModeCore* InitPrivacyModeStatics() { return new PrivacyModeCore(PrivacyModeCore::system_services()); }

PrivacyModeCore& privacy_mode_core() {
  // Created once, on first use, and never deleted, so the pointer handed to the system callbacks
  // stays valid until the process ends.
  static PrivacyModeCore* core = InitPrivacyModeStatics();
  return *core;
}

}  // namespace libquillmar::platform::privacy_mode_core

// C linkage gives callers a plain symbol name. When switching on, false means the mode is not
// active; when switching off, it means some display did not get its saved tables back.
extern "C" bool MacSetPrivacyMode(bool on) {
  return libquillmar::platform::privacy_mode_core::privacy_mode_core().set_privacy_mode(on);
}
