#pragma once
// Privacy mode's platform core: switching on installs an event tap that drops
// every keyboard and mouse event from the hardware and blacks out every online
// display by zeroing its gamma tables (saved first); while on, displays that
// appear are blacked out too and a short monitor re-applies the blackout when
// the system restores a display's tables by itself; switching off removes the
// tap and puts the saved tables back. Every diagnostic goes to the system log.
//
// All state lives under one mutex, and everything that takes it runs on the
// main queue: a switch from another thread is handed to the main queue whole,
// so no thread ever waits for the main queue while holding the mutex that the
// main-thread callbacks, ticks and deferred shutdown take.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/inpulo/src/macos/macos_impl.hpp"
#include "libs/platform/absolute_time.hpp"
#include "libs/platform/display_services.hpp"
#include "libs/platform/event_taps.hpp"
#include "libs/platform/main_queue.hpp"
#include "libs/platform/system_log.hpp"

namespace libquillmar::platform::privacy_mode_core {

inline constexpr std::string_view LOG_TARGET = "libquillmar::platform::privacy_mode_core";

// Mouse buttons down and up (1-4, 25, 26), moves and drags (5-7, 27), keys
// down and up (10, 11) and the scroll wheel (22); not flags-changed (12).
inline constexpr sys::EventMask BLOCKED_EVENT_MASK = 0x0E400CFE;
using inpulo::macos::macos_impl::INJECTED_EVENT_TAG;
// Field 45 of events that come from the hardware.
inline constexpr std::int64_t HID_SYSTEM_SOURCE_STATE = 1;
// A gamma sample above it counts as restored.
inline constexpr float GAMMA_RESTORED_THRESHOLD = 0.01F;
inline constexpr std::uint64_t BLACKOUT_MONITOR_INTERVAL_MS = 200;
inline constexpr std::uint64_t BLACKOUT_MONITOR_PERIOD_MS = 5000;

struct BlackoutState {
  bool active = false;  // set only by a switch-on that succeeded
  bool shutdown_pending = false;
  bool monitor_scheduled = false;  // a BlackoutMonitorTick is queued
  std::unique_ptr<sys::EventTap> event_tap;
  std::unique_ptr<sys::RunLoopSource> run_loop_source;
  // Start of the current monitor period, in ms of the absolute clock.
  std::uint64_t monitor_start_ms = 0;
  // By display UUID text (ordered byte-wise): the n red, then the n green,
  // then the n blue samples the display had before its blackout.
  std::map<std::string, std::vector<float>> saved_gamma;
};

// A copy of the state, for callers that only look.
struct BlackoutView {
  bool active = false;
  bool shutdown_pending = false;
  bool monitor_scheduled = false;
  bool has_event_tap = false;
  std::uint64_t monitor_start_ms = 0;
  std::map<std::string, std::vector<float>> saved_gamma;
};

class PrivacyModeCore {
 public:
  struct Services {
    sys::MainQueue* main_queue = nullptr;
    std::shared_ptr<sys::DisplayServices> displays;
    std::shared_ptr<sys::EventTaps> event_taps;
    std::shared_ptr<sys::SystemLog> log;
    sys::AbsoluteClock now;
  };
  // This system's main queue, displays, taps, log and clock.
  static Services system_services();

  // Work the core queued must not run after it is gone: destroy the main
  // queue first, or let its work drain.
  explicit PrivacyModeCore(Services services);
  ~PrivacyModeCore();
  PrivacyModeCore(const PrivacyModeCore&) = delete;
  PrivacyModeCore& operator=(const PrivacyModeCore&) = delete;

  // On: true when privacy mode is (now or already) on, every online display
  // blacked out and the tap in place; a failed switch-on leaves nothing
  // changed. Off: true when it was off already or every saved table was put
  // back. Runs on the main queue; from another thread it waits for it.
  bool set_privacy_mode(bool on);
  bool is_active() const;
  BlackoutView view() const;

  // The display's UUID text; empty on any failure.
  std::string CopyDisplayUUIDString(sys::DisplayId display);

  // Registered with the system; `user_info` is the core.
  static sys::Event* EventTapCallback(sys::EventTapProxy proxy, sys::EventType type, sys::Event* event,
                                      void* user_info);
  static void DisplayReconfigurationCallback(sys::DisplayId display, std::uint32_t flags, void* user_info);

 private:
  // These run on the main thread with the mutex held.
  bool switch_on();
  bool switch_off();
  void undo_switch_on(bool log_fallback);
  bool CreateEventTapBlock();
  void RemoveEventTap();
  void RemoveEventTapBlock();
  bool ApplyBlackoutToDisplay(sys::DisplayId display);
  bool RestoreSavedGamma();
  void RequestPrivacyModeShutdown(const char* reason);
  void ScheduleBlackoutMonitor();
  void on_reconfiguration(sys::DisplayId display, std::uint32_t flags);
  // These take the mutex themselves.
  void ExecuteDeferredShutdown();
  void BlackoutMonitorTick();

  // The first n samples of each table, none when they cannot be read or
  // there are none.
  std::optional<std::vector<float>> read_gamma(sys::DisplayId display, std::uint32_t capacity);
  sys::DisplayError set_zero_gamma(sys::DisplayId display, std::uint32_t capacity);
  std::uint64_t now_ms() const;

  Services services_;
  mutable std::mutex mutex_;
  BlackoutState state_;
};

// Builds the process-wide core over this system's services.
PrivacyModeCore* InitPrivacyModeStatics();
// The process-wide core, made on first use and never destroyed (main-queue
// work may still reach it at exit).
PrivacyModeCore& privacy_mode_core();

}  // namespace libquillmar::platform::privacy_mode_core

// The switch of the process-wide core.
extern "C" bool MacSetPrivacyMode(bool on);
