#include "libs/inpulo/src/macos/raw_simulation.hpp"

namespace inpulo::macos::macos_impl {

RawKeySimulation::RawKeySimulation(std::shared_ptr<sys::KeyboardEvents> events,
                                   std::optional<sys::EventTapLocation> location)
    : events_(std::move(events)), location_(location) {
  if (events_) source_ = events_->create_source(sys::EventSourceState::HidSystem);
}

void RawKeySimulation::simulate(const RawKeyEvent& event) {
  std::lock_guard lock(mutex_);
  if (!location_ || !events_ || event.kind != RAW_KIND_MACOS_VIRTUAL_KEY) return;
  auto made = events_->create_keyboard_event(source_.get(), event.code, event.key_down);
  // An event that cannot be made is dropped without a word, as a raw post is.
  if (made) (void)events_->post(*location_, std::move(made));
}

RawKeySimulation& RAW_KEY_SIMULATION() {
  static auto* simulation = new RawKeySimulation(sys::system_keyboard_events(), std::nullopt);
  return *simulation;
}

}  // namespace inpulo::macos::macos_impl
