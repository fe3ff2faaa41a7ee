#pragma once
// The nested payload types of the IPC message union: keyboard and mouse
// input, keyboard-state replies, the resolution control, the portable
// service's messages, the privacy-mode state, whiteboard events, the side
// switch mode, file-read results, and the owning box used for large payloads.
// Each type's JSON description follows it (src/ipc/schema.hpp).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/inpulo/src/keys.hpp"
#include "src/ipc/fs.hpp"

namespace libquillmar::ipc {

// An owning pointer with value semantics: copies deeply, compares by value,
// may be empty (no value). Keeps large payloads out of the message's size.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  void reset() { p_.reset(); }
  // A fresh value in the box, replacing any other.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// The input library's key and mouse-button enums, carried by the keyboard
// and mouse payloads.
using inpulo::Key;
using inpulo::key_index;
using inpulo::KeyLayout;
using inpulo::KeyRaw;
using inpulo::kKeyCount;
using inpulo::kMouseButtonCount;
using inpulo::kNamedKeyCount;
using inpulo::MouseButton;
using inpulo::NamedKey;

}  // namespace libquillmar::ipc

// The JSON form of the input library's keys and mouse buttons inside a
// message (found by argument-dependent lookup, so declared in its namespace).
namespace inpulo {
constexpr auto ipc_schema(std::type_identity<MouseButton>) {
  namespace schema = libquillmar::ipc::schema;
  return schema::name_enum("Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft",
                           "ScrollRight");
}
constexpr auto ipc_schema(std::type_identity<NamedKey>) {
  namespace schema = libquillmar::ipc::schema;
  return schema::name_enum("Alt", "Backspace", "CapsLock", "Command", "Control", "Delete", "DownArrow", "End", "Escape",
                           "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "Home",
                           "LeftArrow", "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow", "Shift",
                           "Space", "Super", "Tab", "UpArrow", "Windows", "Numpad0", "Numpad1", "Numpad2", "Numpad3",
                           "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9", "Cancel", "Clear", "Pause",
                           "Kana", "Hangul", "Junja", "Final", "Hanja", "Kanji", "Convert", "Select", "Print",
                           "Execute", "Snapshot", "Insert", "Help", "Sleep", "Separator", "VolumeUp", "VolumeDown",
                           "Mute", "Scroll", "NumLock", "RWin", "Apps", "Multiply", "Add", "Subtract", "Decimal",
                           "Divide", "Equals", "NumpadEnter", "RightShift", "RightControl", "RightAlt");
}
constexpr auto ipc_schema(std::type_identity<KeyLayout>) {
  namespace schema = libquillmar::ipc::schema;
  return schema::newtype("Layout", schema::field<&KeyLayout::ch>());
}
constexpr auto ipc_schema(std::type_identity<KeyRaw>) {
  namespace schema = libquillmar::ipc::schema;
  return schema::newtype("Raw", schema::field<&KeyRaw::code>());
}
// Written as the key's name, or {"Layout": character} and {"Raw": code}.
constexpr auto ipc_schema(std::type_identity<Key>) { return libquillmar::ipc::schema::NameForm{}; }
}  // namespace inpulo

namespace libquillmar::ipc {

enum class SwitchSidesUuidMode : std::uint8_t { Check, Consume };
constexpr auto ipc_schema(std::type_identity<SwitchSidesUuidMode>) { return schema::name_enum("Check", "Consume"); }

// The result of a file read job: success with bytes or failure with a text.
// The text is the message's own value ({"Err":"text"}), not an error of ours:
// a sys::Error would carry a kind and a system code that the form cannot.
using JobResult = std::expected<Bytes, std::string>;

// The nested unions: a struct per variant, each followed by its description.
namespace keyboard {
QUILLMAR_IPC_NEWTYPE(Sequence, std::string);
QUILLMAR_IPC_NEWTYPE(KeyDown, Key);
QUILLMAR_IPC_NEWTYPE(KeyUp, Key);
QUILLMAR_IPC_NEWTYPE(KeyClick, Key);
QUILLMAR_IPC_NEWTYPE(GetKeyState, Key);
}  // namespace keyboard
using DataKeyboard =
    std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp, keyboard::KeyClick, keyboard::GetKeyState>;
namespace keyboard {
constexpr auto ipc_schema(std::type_identity<DataKeyboard>) { return schema::EnvelopeForm{"DataKeyboard"}; }
}  // namespace keyboard

namespace keyboard_response {
QUILLMAR_IPC_NEWTYPE(GetKeyState, bool);
}  // namespace keyboard_response
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;
namespace keyboard_response {
constexpr auto ipc_schema(std::type_identity<DataKeyboardResponse>) {
  return schema::EnvelopeForm{"DataKeyboardResponse"};
}
}  // namespace keyboard_response

namespace mouse {
struct MoveTo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
constexpr auto ipc_schema(std::type_identity<MoveTo>) {
  return schema::tuple_variant("MoveTo", schema::field<&MoveTo::x>(), schema::field<&MoveTo::y>());
}
struct MoveRelative {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  friend bool operator==(const MoveRelative&, const MoveRelative&) = default;
};
constexpr auto ipc_schema(std::type_identity<MoveRelative>) {
  return schema::tuple_variant("MoveRelative", schema::field<&MoveRelative::dx>(), schema::field<&MoveRelative::dy>());
}
QUILLMAR_IPC_NEWTYPE(Down, MouseButton);
QUILLMAR_IPC_NEWTYPE(Up, MouseButton);
QUILLMAR_IPC_NEWTYPE(Click, MouseButton);
QUILLMAR_IPC_NEWTYPE(ScrollX, std::int32_t);
QUILLMAR_IPC_NEWTYPE(ScrollY, std::int32_t);
QUILLMAR_IPC_UNIT(Refresh);
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up, mouse::Click, mouse::ScrollX,
                               mouse::ScrollY, mouse::Refresh>;
namespace mouse {
constexpr auto ipc_schema(std::type_identity<DataMouse>) { return schema::EnvelopeForm{"DataMouse"}; }
}  // namespace mouse

namespace control {
struct Resolution {
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};
constexpr auto ipc_schema(std::type_identity<Resolution>) {
  return schema::struct_variant("Resolution", schema::field<&Resolution::minx>("minx"),
                                schema::field<&Resolution::maxx>("maxx"), schema::field<&Resolution::miny>("miny"),
                                schema::field<&Resolution::maxy>("maxy"));
}
}  // namespace control
using DataControl = std::variant<control::Resolution>;
namespace control {
constexpr auto ipc_schema(std::type_identity<DataControl>) { return schema::EnvelopeForm{"DataControl"}; }
}  // namespace control

namespace portable {
QUILLMAR_IPC_UNIT(Ping);
QUILLMAR_IPC_UNIT(Pong);
QUILLMAR_IPC_NEWTYPE(AuthToken, std::string);
QUILLMAR_IPC_NEWTYPE(AuthResult, bool);
QUILLMAR_IPC_NEWTYPE_OF(ConnCount, schema::kind::Opt<schema::kind::Count>, std::optional<std::uint64_t>);
// Carried unchanged; the schema fixes only the element types.
struct Mouse {
  Bytes a;
  std::int32_t b = 0;
  std::string c;
  std::uint32_t d = 0;
  bool e = false;
  bool f = false;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
constexpr auto ipc_schema(std::type_identity<Mouse>) {
  return schema::tuple("Mouse", schema::field<&Mouse::a>(), schema::field<&Mouse::b>(), schema::field<&Mouse::c>(),
                       schema::field<&Mouse::d>(), schema::field<&Mouse::e>(), schema::field<&Mouse::f>());
}
struct Pointer {
  Bytes a;
  std::int32_t b = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
constexpr auto ipc_schema(std::type_identity<Pointer>) {
  return schema::tuple("Pointer", schema::field<&Pointer::a>(), schema::field<&Pointer::b>());
}
QUILLMAR_IPC_NEWTYPE(Key, Bytes);
QUILLMAR_IPC_UNIT(RequestStart);
QUILLMAR_IPC_UNIT(WillClose);
QUILLMAR_IPC_NEWTYPE(CmShowElevation, bool);
}  // namespace portable
using DataPortableService = std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
                                         portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
                                         portable::RequestStart, portable::WillClose, portable::CmShowElevation>;
namespace portable {
constexpr auto ipc_schema(std::type_identity<DataPortableService>) {
  return schema::EnvelopeForm{"DataPortableService"};
}
}  // namespace portable

enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };
constexpr auto ipc_schema(std::type_identity<PrivacyModeState>) {
  return schema::envelope_enum("PrivacyModeState", "OffSucceeded", "OffByPeer", "OffUnknown");
}

struct Cursor {
  float x = 0;
  float y = 0;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
constexpr auto ipc_schema(std::type_identity<Cursor>) {
  return schema::record("Cursor", schema::field<&Cursor::x>("x"), schema::field<&Cursor::y>("y"),
                        schema::field<&Cursor::argb>("argb"), schema::field<&Cursor::btns>("btns"),
                        schema::field<&Cursor::text>("text"));
}

namespace custom_event {
QUILLMAR_IPC_NEWTYPE(Cursor, ipc::Cursor);
QUILLMAR_IPC_UNIT(Clear);
QUILLMAR_IPC_UNIT(Exit);
}  // namespace custom_event
using CustomEvent = std::variant<custom_event::Cursor, custom_event::Clear, custom_event::Exit>;
namespace custom_event {
constexpr auto ipc_schema(std::type_identity<CustomEvent>) { return schema::EnvelopeForm{"CustomEvent"}; }
}  // namespace custom_event

}  // namespace libquillmar::ipc
