#pragma once
// The input library's key enum (80 named keys, a layout character and a raw
// code, in their fixed order) and mouse-button enum (9 names). The IPC
// schema carries them in its keyboard and mouse payloads; key-code mapping
// turns them into the platform's virtual key codes.
#include <cstddef>
#include <cstdint>
#include <variant>

namespace inpulo {

enum class MouseButton : std::uint8_t {
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight
};
inline constexpr std::size_t kMouseButtonCount = 9;

// The 80 keys without data, in their fixed order.
enum class NamedKey : std::uint8_t {
  Alt,
  Backspace,
  CapsLock,
  Command,
  Control,
  Delete,
  DownArrow,
  End,
  Escape,
  F1,
  F10,
  F11,
  F12,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  Home,
  LeftArrow,
  Meta,
  Option,
  PageDown,
  PageUp,
  Return,
  RightArrow,
  Shift,
  Space,
  Super,
  Tab,
  UpArrow,
  Windows,
  Numpad0,
  Numpad1,
  Numpad2,
  Numpad3,
  Numpad4,
  Numpad5,
  Numpad6,
  Numpad7,
  Numpad8,
  Numpad9,
  Cancel,
  Clear,
  Pause,
  Kana,
  Hangul,
  Junja,
  Final,
  Hanja,
  Kanji,
  Convert,
  Select,
  Print,
  Execute,
  Snapshot,
  Insert,
  Help,
  Sleep,
  Separator,
  VolumeUp,
  VolumeDown,
  Mute,
  Scroll,
  NumLock,
  RWin,
  Apps,
  Multiply,
  Add,
  Subtract,
  Decimal,
  Divide,
  Equals,
  NumpadEnter,
  RightShift,
  RightControl,
  RightAlt
};
inline constexpr std::size_t kNamedKeyCount = 80;

// Key index 80: one layout character (one Unicode scalar value).
struct KeyLayout {
  char32_t ch = 0;
  friend bool operator==(const KeyLayout&, const KeyLayout&) = default;
};
// Key index 81: a raw key code.
struct KeyRaw {
  std::uint16_t code = 0;
  friend bool operator==(const KeyRaw&, const KeyRaw&) = default;
};
using Key = std::variant<NamedKey, KeyLayout, KeyRaw>;
inline constexpr std::size_t kKeyCount = 82;
// The index of a key in the 82-name order.
std::size_t key_index(const Key& k) noexcept;

}  // namespace inpulo
