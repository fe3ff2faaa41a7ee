#pragma once
// The keyboard back end of the input-simulation library: turns a Key of the
// input library into a macOS virtual key code (fixed codes for named keys, the
// current keyboard layout for characters) and posts synthetic keyboard events
// tagged as injected. One process-wide context carries the event source, the
// flags to apply and the per-layout character maps.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/platform/double_click_interval.hpp"
#include "libs/platform/keyboard_events.hpp"
#include "libs/platform/keyboard_input_sources.hpp"
#include "libs/inpulo/src/keys.hpp"

namespace inpulo::macos::macos_impl {

using inpulo::Key;
using inpulo::NamedKey;

inline constexpr std::string_view LOG_TARGET = "inpulo::macos::macos_impl";

// A key code result meaning "no key".
inline constexpr std::uint16_t NO_KEYCODE = 0xFFFF;
// Written into field 42 of every posted event; the privacy-mode input tap
// lets events carrying it through.
inline constexpr std::int64_t INJECTED_EVENT_TAG = 100;
inline constexpr std::uint32_t DEFAULT_DOUBLE_CLICK_INTERVAL_MS = 500;
// The largest source id the layout cache takes, terminating zero included.
inline constexpr std::size_t SOURCE_ID_CAPACITY = 255;

// US-ANSI key codes of the code points 39 to 122 (index = code point - 39);
// NO_KEYCODE where no unshifted US key types the character.
extern const std::array<std::uint16_t, 84> ANSI_KEYCODE_TABLE;

// Character to the virtual key code that types it on one layout.
using Keymap = std::unordered_map<char32_t, std::uint16_t>;

// The system services a context works through.
struct InpuloPlatform {
  std::shared_ptr<sys::KeyboardEvents> events;
  std::shared_ptr<sys::KeyboardInputSources> input_sources;
  sys::DoubleClickIntervalQuery double_click_interval;
};
// The services of this system.
InpuloPlatform system_inpulo_platform();

struct InpuloContext {
  InpuloPlatform platform;
  std::shared_ptr<sys::EventSource> event_source;  // empty when the system refused one
  std::optional<std::chrono::steady_clock::time_point> last_click;
  std::unordered_map<std::string, Keymap> layout_cache;  // by input-source id
  std::uint64_t counter = 1;
  sys::EventFlags flags = 0;
  std::uint32_t double_click_interval_ms = DEFAULT_DOUBLE_CLICK_INTERVAL_MS;
  bool ignore_flags = false;
};

// A context and the lock that one key operation holds for its whole length.
struct SharedInpuloContext {
  std::mutex mutex;
  InpuloContext context;
};

// Builds a context over the given services.
InpuloContext new_inpulo_context(InpuloPlatform platform);
// Over the system's services.
InpuloContext new_inpulo_context();

// The process-wide context, made by new_inpulo_context on first use; never
// replaced or destroyed.
const std::shared_ptr<SharedInpuloContext>& INPULO_CONTEXT();

// The virtual key code of a key; NO_KEYCODE when it has none. Only Layout keys
// use the context (they may fill its layout cache).
std::uint16_t key_to_keycode(InpuloContext& context, const Key& key);

// The key code that types `c` without modifiers on the current keyboard
// layout; NO_KEYCODE when none is found.
std::uint16_t char_to_keycode(InpuloContext& context, char32_t c);

// The character map of one keyboard layout: for each key code 0-127, the first
// character it types unshifted (the highest key code wins a character).
Keymap build_layout_keymap(std::string_view layout_id, const sys::KeyboardLayoutData& layout_data,
                           sys::KeyboardInputSources& input_sources);

// Stamps the event (flags unless ignored; F11 keeps its own flags when the
// flags are 0; the injected-event tag) and posts it at the HID location.
void post_event(sys::KeyboardEvents& events, sys::EventFlags flags, bool ignore_flags,
                std::unique_ptr<sys::KeyboardEvent> event, std::uint16_t key_code);

}  // namespace inpulo::macos::macos_impl
