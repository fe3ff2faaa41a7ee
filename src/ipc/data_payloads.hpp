#pragma once
// The nested payload types of the IPC message union: keyboard and mouse
// input, keyboard-state replies, the resolution control, the portable
// service's messages, the privacy-mode state, whiteboard events, the side
// switch mode, file-read results, and the owning box used for large payloads.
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

enum class SwitchSidesUuidMode : std::uint8_t { Check, Consume };

// The result of a file read job: success with bytes or failure with a text.
using JobResult = std::expected<Bytes, std::string>;

namespace keyboard {
struct Sequence {
  std::string value;
  friend bool operator==(const Sequence&, const Sequence&) = default;
};
struct KeyDown {
  Key value;
  friend bool operator==(const KeyDown&, const KeyDown&) = default;
};
struct KeyUp {
  Key value;
  friend bool operator==(const KeyUp&, const KeyUp&) = default;
};
struct KeyClick {
  Key value;
  friend bool operator==(const KeyClick&, const KeyClick&) = default;
};
struct GetKeyState {
  Key value;
  friend bool operator==(const GetKeyState&, const GetKeyState&) = default;
};
}  // namespace keyboard
using DataKeyboard =
    std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp, keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {
struct GetKeyState {
  bool value = false;
  friend bool operator==(const GetKeyState&, const GetKeyState&) = default;
};
}  // namespace keyboard_response
using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;

namespace mouse {
struct MoveTo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};
struct MoveRelative {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  friend bool operator==(const MoveRelative&, const MoveRelative&) = default;
};
struct Down {
  MouseButton value{};
  friend bool operator==(const Down&, const Down&) = default;
};
struct Up {
  MouseButton value{};
  friend bool operator==(const Up&, const Up&) = default;
};
struct Click {
  MouseButton value{};
  friend bool operator==(const Click&, const Click&) = default;
};
struct ScrollX {
  std::int32_t value = 0;
  friend bool operator==(const ScrollX&, const ScrollX&) = default;
};
struct ScrollY {
  std::int32_t value = 0;
  friend bool operator==(const ScrollY&, const ScrollY&) = default;
};
struct Refresh {
  friend bool operator==(const Refresh&, const Refresh&) = default;
};
}  // namespace mouse
using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up, mouse::Click, mouse::ScrollX,
                               mouse::ScrollY, mouse::Refresh>;

namespace control {
struct Resolution {
  std::int32_t minx = 0;
  std::int32_t maxx = 0;
  std::int32_t miny = 0;
  std::int32_t maxy = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};
}  // namespace control
using DataControl = std::variant<control::Resolution>;

namespace portable {
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct AuthToken {
  std::string value;
  friend bool operator==(const AuthToken&, const AuthToken&) = default;
};
struct AuthResult {
  bool value = false;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};
struct ConnCount {
  std::optional<std::uint64_t> value;
  friend bool operator==(const ConnCount&, const ConnCount&) = default;
};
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
struct Pointer {
  Bytes a;
  std::int32_t b = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
struct Key {
  Bytes value;
  friend bool operator==(const Key&, const Key&) = default;
};
struct RequestStart {
  friend bool operator==(const RequestStart&, const RequestStart&) = default;
};
struct WillClose {
  friend bool operator==(const WillClose&, const WillClose&) = default;
};
struct CmShowElevation {
  bool value = false;
  friend bool operator==(const CmShowElevation&, const CmShowElevation&) = default;
};
}  // namespace portable
using DataPortableService = std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult,
                                         portable::ConnCount, portable::Mouse, portable::Pointer, portable::Key,
                                         portable::RequestStart, portable::WillClose, portable::CmShowElevation>;

enum class PrivacyModeState : std::uint8_t { OffSucceeded, OffByPeer, OffUnknown };

struct Cursor {
  float x = 0;
  float y = 0;
  std::uint32_t argb = 0;
  std::int32_t btns = 0;
  std::string text;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

namespace custom_event {
struct Cursor {
  ipc::Cursor value;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
struct Clear {
  friend bool operator==(const Clear&, const Clear&) = default;
};
struct Exit {
  friend bool operator==(const Exit&, const Exit&) = default;
};
}  // namespace custom_event
using CustomEvent = std::variant<custom_event::Cursor, custom_event::Clear, custom_event::Exit>;

}  // namespace libquillmar::ipc
