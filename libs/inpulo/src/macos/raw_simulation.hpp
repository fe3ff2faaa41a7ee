#pragma once
// The raw-event simulation of the input library: key events given by a
// platform-specific raw code rather than a Key. It posts only once a posting
// location is set; nothing in the service sets one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/platform/keyboard_events.hpp"

namespace inpulo::macos::macos_impl {

// The raw-code kind of a macOS virtual key code; other kinds have no event here.
inline constexpr std::uint16_t RAW_KIND_MACOS_VIRTUAL_KEY = 4;

struct RawKeyEvent {
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
  bool key_down = false;
};

class RawKeySimulation {
 public:
  // The event source is made from `events` at once; no location: no posts.
  RawKeySimulation(std::shared_ptr<sys::KeyboardEvents> events, std::optional<sys::EventTapLocation> location);

  // Posts the event at the location, when one is set; under the simulation's
  // own lock.
  void simulate(const RawKeyEvent& event);

 private:
  std::mutex mutex_;
  std::shared_ptr<sys::KeyboardEvents> events_;
  std::shared_ptr<sys::EventSource> source_;
  std::optional<sys::EventTapLocation> location_;
};

// The process's raw simulation over the system's events, without a location.
RawKeySimulation& RAW_KEY_SIMULATION();

}  // namespace inpulo::macos::macos_impl
