/*
 * Turns keys into macOS virtual key codes and stamps and posts keyboard events. Named keys go
 * through a fixed switch and raw codes pass unchanged, while characters go through
 * char_to_keycode, which asks the current input source for its layout and falls back to a constant
 * US table. Maps built from a layout are kept in the context by source id, so a lookup may change
 * the context it is given. The process-wide context is built on first use from the system
 * services, and a context can also be built over other services passed in.
 */
#include "libs/inpulo/src/macos/macos_impl.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/lib/log.hpp"

namespace inpulo::macos::macos_impl {

namespace zlog = zeb_common::log;

namespace {

// The same code key_to_keycode gives for F11; post_event compares against it, so the two must stay
// equal.
constexpr std::uint16_t KEYCODE_F11 = 103;
// Translation options of the layout walk.
constexpr std::uint32_t KEYMAP_TRANSLATE_OPTIONS = 0x80000000;
// Room for four UTF-16 units per key; build_layout_keymap keeps just the first character of them.
constexpr std::size_t KEYMAP_MAX_UNITS = 4;

// Starts with NO_KEYCODE in each slot, because 0 is itself a real code, that of 'a'. Upper-case
// letters are not set and so stay without a code. Slots run from 39 (index 0) to 'z', 122 (index
// 83); a character outside that range must not be passed to `set`.
constexpr std::array<std::uint16_t, 84> make_ansi_table() {
  std::array<std::uint16_t, 84> t{};
  for (auto& e : t) e = NO_KEYCODE;
  auto set = [&t](char32_t c, std::uint16_t code) { t[c - 39] = code; };
  set('\'', 39), set(',', 43), set('-', 27), set('.', 47), set('/', 44);
  // Indexed by digit value, and the codes are not in sequence: '5' is 23 but '6' is 22.
  const std::uint16_t digits[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (char32_t d = 0; d < 10; ++d) set(U'0' + d, digits[d]);
  set(';', 41), set('=', 24), set('[', 33), set('\\', 42), set(']', 30), set('`', 50);
  const std::uint16_t letters[] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                   45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
  for (char32_t l = 0; l < 26; ++l) set(U'a' + l, letters[l]);
  return t;
}

// Characters that never consult the layout: the digits and "-./=".
bool ansi_only(char32_t c) { return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '='; }

// The range test must come before the subtraction, which would wrap for a character below 39 and
// index far outside the table.
std::uint16_t ansi_keycode(char32_t c) { return c >= 39 && c <= 122 ? ANSI_KEYCODE_TABLE[c - 39] : NO_KEYCODE; }

// The first character of valid UTF-16; nullopt for invalid units.
std::optional<char32_t> first_char_of_utf16(const std::u16string& units) {
  // The loop runs on after the first character is found, so a broken surrogate later in the text
  // still rejects the whole of it.
  std::optional<char32_t> first;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra increment below steps over the low half, which would otherwise be
      // refused as unpaired.
      c = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    if (!first) first = c;
  }
  return first;
}

// Seconds to whole milliseconds, truncated toward zero and held to u32.
std::uint32_t interval_ms(double seconds) {
  double ms = std::trunc(seconds * 1000.0);
  // Written as a negation so that NaN, which fails each comparison, also gives 0. A positive
  // interval under one millisecond becomes 0 as well: 0.0004 s is 0.4 ms, truncated to 0.
  if (!(ms >= 0.0)) return 0;
  // Clamped before the cast, since converting a double that does not fit the integer type is
  // undefined behaviour.
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

// The initialiser is a constant expression, so the table is filled before any dynamic
// initialisation can read it.
const std::array<std::uint16_t, 84> ANSI_KEYCODE_TABLE = make_ansi_table();

InpuloPlatform system_inpulo_platform() {
  return {sys::system_keyboard_events(), sys::system_keyboard_input_sources(), sys::double_click_interval_seconds};
}

// Works with partial services: without an interval query the default stays, and without events the
// source stays empty.
InpuloContext new_inpulo_context(InpuloPlatform platform) {
  InpuloContext context;
  std::optional<double> seconds = platform.double_click_interval ? platform.double_click_interval() : std::nullopt;
  // NaN and non-positive answers keep the default.
  if (seconds && *seconds > 0.0) {
    context.double_click_interval_ms = interval_ms(*seconds);
    zlog::info(LOG_TARGET, "double click interval: {}ms", context.double_click_interval_ms);
  }
  if (platform.events) context.event_source = platform.events->create_source(sys::EventSourceState::CombinedSession);
  // Moved last, because the steps above still use the interval query and the events.
  context.platform = std::move(platform);
  return context;
}

InpuloContext new_inpulo_context() { return new_inpulo_context(system_inpulo_platform()); }

const std::shared_ptr<SharedInpuloContext>& INPULO_CONTEXT() {
  // A local static is initialised once even when threads race for it. The pointer is never freed,
  // so the context outlives static destruction at exit.
  static const auto* shared = new std::shared_ptr<SharedInpuloContext>([] {
    auto s = std::make_shared<SharedInpuloContext>();
    s->context = new_inpulo_context();
    return s;
  }());
  return *shared;
}

// The kind of key matters, not just its label: the character '7' gives 26 and Numpad7 gives 89;
// the character '=' gives 24 and the named Equals 81. Several names share a code, such as Command,
// Meta, Super and Windows, so a code cannot be turned back into one name.
std::uint16_t key_to_keycode(InpuloContext& context, const Key& key) {
  if (const auto* layout = std::get_if<KeyLayout>(&key)) return char_to_keycode(context, layout->ch);
  if (const auto* raw = std::get_if<KeyRaw>(&key)) return raw->code;
  switch (std::get<NamedKey>(key)) {
    case NamedKey::Alt:
    case NamedKey::Option: return 58;
    case NamedKey::Backspace: return 51;
    case NamedKey::CapsLock: return 57;
    case NamedKey::Command:
    case NamedKey::Meta:
    case NamedKey::Super:
    case NamedKey::Windows: return 55;
    case NamedKey::Control: return 59;
    case NamedKey::Delete: return 117;
    case NamedKey::DownArrow: return 125;
    case NamedKey::End: return 119;
    case NamedKey::Escape: return 53;
    case NamedKey::F1: return 122;
    case NamedKey::F2: return 120;
    case NamedKey::F3: return 99;
    case NamedKey::F4: return 118;
    case NamedKey::F5: return 96;
    case NamedKey::F6: return 97;
    case NamedKey::F7: return 98;
    case NamedKey::F8: return 100;
    case NamedKey::F9: return 101;
    case NamedKey::F10: return 109;
    case NamedKey::F11: return 103;
    case NamedKey::F12: return 111;
    case NamedKey::Home: return 115;
    case NamedKey::LeftArrow: return 123;
    case NamedKey::PageDown: return 121;
    case NamedKey::PageUp: return 116;
    case NamedKey::Return: return 36;
    case NamedKey::RightArrow: return 124;
    case NamedKey::Shift: return 56;
    case NamedKey::Space: return 49;
    case NamedKey::Tab: return 48;
    case NamedKey::UpArrow: return 126;
    case NamedKey::Numpad0: return 82;
    case NamedKey::Numpad1: return 83;
    case NamedKey::Numpad2: return 84;
    case NamedKey::Numpad3: return 85;
    case NamedKey::Numpad4: return 86;
    case NamedKey::Numpad5: return 87;
    case NamedKey::Numpad6: return 88;
    case NamedKey::Numpad7: return 89;
    case NamedKey::Numpad8: return 91;
    case NamedKey::Numpad9: return 92;
    case NamedKey::Clear:
    case NamedKey::NumLock: return 71;
    case NamedKey::Snapshot: return 105;
    case NamedKey::Help: return 114;
    case NamedKey::VolumeUp: return 72;
    case NamedKey::VolumeDown: return 73;
    case NamedKey::Mute: return 74;
    case NamedKey::RWin: return 54;
    case NamedKey::Multiply: return 67;
    case NamedKey::Add: return 69;
    case NamedKey::Subtract: return 78;
    case NamedKey::Decimal: return 65;
    case NamedKey::Divide: return 75;
    case NamedKey::Equals: return 81;
    case NamedKey::NumpadEnter: return 76;
    case NamedKey::RightShift: return 60;
    case NamedKey::RightControl: return 62;
    case NamedKey::RightAlt: return 61;
    case NamedKey::Cancel:
    case NamedKey::Pause:
    case NamedKey::Kana:
    case NamedKey::Hangul:
    case NamedKey::Junja:
    case NamedKey::Final:
    case NamedKey::Hanja:
    case NamedKey::Kanji:
    case NamedKey::Convert:
    case NamedKey::Select:
    case NamedKey::Print:
    case NamedKey::Execute:
    case NamedKey::Insert:
    case NamedKey::Sleep:
    case NamedKey::Separator:
    case NamedKey::Scroll:
    // Listed one by one instead of under a default label, so that a compiler can warn when a new
    // name has no case.
    case NamedKey::Apps: return NO_KEYCODE;
  }
  return NO_KEYCODE;
}

// Prefers the active layout: where code 12 types 'a', the answer is 12 and not the 0 of the US
// table. Characters accepted by ansi_only skip this and get their US code on any layout.
std::uint16_t char_to_keycode(InpuloContext& context, char32_t c) {
  if (ansi_only(c)) return ansi_keycode(c);
  if (auto* sources = context.platform.input_sources.get()) {
    // The first source with layout data is the one used, whatever follows.
    std::unique_ptr<sys::KeyboardInputSource> source = sources->current_keyboard();
    if (!source || !source->layout_data()) source = sources->current_keyboard_layout();
    if (!source || !source->layout_data()) source = sources->current_ascii_capable_keyboard_layout();
    // The last candidate is taken even when it has no layout data, so the data is tested again
    // below. A missing id or one that is not UTF-8 also leads to the US table.
    if (source) {
      std::shared_ptr<const sys::KeyboardLayoutData> data = source->layout_data();
      std::optional<std::string> id = source->source_id(SOURCE_ID_CAPACITY);
      if (data && !data->bytes().empty() && id && sys::is_valid_utf8(*id)) {
        auto cached = context.layout_cache.find(*id);
        // Translating 128 key codes is done once per source id; later characters on that layout
        // are plain map lookups.
        if (cached == context.layout_cache.end()) {
          cached = context.layout_cache.emplace(*id, build_layout_keymap(*id, *data, *sources)).first;
        }
        auto found = cached->second.find(c);
        if (found != cached->second.end() && found->second != NO_KEYCODE) return found->second;
      }
    }
  }
  // Reached without input sources, without usable layout data, or when the layout's map lacks the
  // character. The result can still be NO_KEYCODE, as for 'A'.
  return ansi_keycode(c);
}

Keymap build_layout_keymap(std::string_view layout_id, const sys::KeyboardLayoutData& layout_data,
                           sys::KeyboardInputSources& input_sources) {
  zlog::info(LOG_TARGET, "Create keyboard map for {}", layout_id);
  Keymap keymap;
  // Carried from one key code to the next, as a typist's dead key would be.
  std::uint32_t dead_key_state = 0;
  const std::uint32_t keyboard_type = input_sources.keyboard_type();
  for (std::uint16_t code = 0; code <= 127; ++code) {
    sys::KeyTranslation t = input_sources.translate(layout_data, code, sys::KeyAction::Display, 0, keyboard_type,
                                                    KEYMAP_TRANSLATE_OPTIONS, dead_key_state, KEYMAP_MAX_UNITS);
    if (t.units.empty()) continue;
    // Assignment, not emplace, is what lets a later code replace an earlier one: if codes 10 and
    // 50 both type the same character, 50 stays.
    if (std::optional<char32_t> first = first_char_of_utf16(t.units)) keymap[*first] = code;
  }
  return keymap;
}

// Takes ownership of the event, which must not be null. Stamping has to come first, because the
// event is moved away when posted.
void post_event(sys::KeyboardEvents& events, sys::EventFlags flags, bool ignore_flags,
                std::unique_ptr<sys::KeyboardEvent> event, std::uint16_t key_code) {
  if (!ignore_flags && (key_code != KEYCODE_F11 || flags != 0)) event->set_flags(flags);
  event->set_integer_value_field(sys::EVENT_FIELD_SOURCE_USER_DATA, INJECTED_EVENT_TAG);
  auto posted = events.post(sys::EventTapLocation::Hid, std::move(event));
  static std::atomic<bool> reported{false};
  // Failures are logged once per process. `exchange` returns the previous value, so of several
  // threads failing together one logs, and the test of `posted` first keeps a success from using
  // up the warning.
  if (!posted && !reported.exchange(true)) {
    zlog::warn(LOG_TARGET, "Keyboard events are not posted: {}", posted.error().text());
  }
}

}  // namespace inpulo::macos::macos_impl
