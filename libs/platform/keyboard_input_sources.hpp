#pragma once
// Keyboard input sources and key translation: the user's current keyboard
// input source, its layout data, and what a virtual key code types on that
// layout. Virtual key codes are the macOS ones (0-127, the kVK_ codes).
//
// macOS: current_keyboard is TISCopyCurrentKeyboardInputSource,
// current_keyboard_layout TISCopyCurrentKeyboardLayoutInputSource and
// current_ascii_capable_keyboard_layout
// TISCopyCurrentASCIICapableKeyboardLayoutInputSource (null when the call gives
// none; the source's destructor is CFRelease). layout_data is
// TISGetInputSourceProperty(kTISPropertyUnicodeKeyLayoutData), a CFData whose
// bytes() are CFDataGetBytePtr/CFDataGetLength (empty for a null byte
// pointer). source_id is TISGetInputSourceProperty(kTISPropertyInputSourceID)
// put through CFStringGetCString(kCFStringEncodingUTF8) into a buffer of
// `capacity` bytes (nullopt when the property is missing or the conversion
// fails). keyboard_type is LMGetKbdType(); translate is UCKeyTranslate with
// the layout's bytes, giving its OSStatus and the UTF-16 units it wrote.
//
// Linux: the current layout is the system keyboard configuration
// (/etc/default/keyboard: XKBMODEL, XKBLAYOUT, XKBVARIANT, XKBOPTIONS; the
// first layout of a list; "us" when the file is absent), compiled with
// libxkbcommon from the xkb-data files. See XkbInputSources below.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace sys {

// The data of one keyboard layout: on macOS its 'uchr' bytes.
class KeyboardLayoutData {
 public:
  virtual ~KeyboardLayoutData() = default;
  virtual std::span<const std::uint8_t> bytes() const = 0;
};

class KeyboardInputSource {
 public:
  virtual ~KeyboardInputSource() = default;
  // Null when the source has no layout data (an input method, for one).
  virtual std::shared_ptr<const KeyboardLayoutData> layout_data() const = 0;
  // The id's bytes as a C-string conversion into `capacity` bytes gives them
  // (so at most capacity - 1); not checked for UTF-8 here.
  virtual std::optional<std::string> source_id(std::size_t capacity) const = 0;
};

// kUCKeyAction*.
enum class KeyAction : std::uint16_t { Down = 0, Up = 1, AutoKey = 2, Display = 3 };

// Modifier state bits of a translation (the Carbon modifier bits shifted
// right by 8).
inline constexpr std::uint32_t KEY_MODIFIER_COMMAND = 0x01;
inline constexpr std::uint32_t KEY_MODIFIER_SHIFT = 0x02;
inline constexpr std::uint32_t KEY_MODIFIER_CAPS_LOCK = 0x04;
inline constexpr std::uint32_t KEY_MODIFIER_OPTION = 0x08;
inline constexpr std::uint32_t KEY_MODIFIER_CONTROL = 0x10;
// Translation option: no dead-key processing (kUCKeyTranslateNoDeadKeysMask).
inline constexpr std::uint32_t KEY_TRANSLATE_NO_DEAD_KEYS = 0x01;

// Translation status values (OSStatus).
inline constexpr std::int32_t KEY_TRANSLATE_OK = 0;
inline constexpr std::int32_t KEY_TRANSLATE_INVALID_ARGUMENT = -50;
inline constexpr std::int32_t KEY_TRANSLATE_OUTPUT_TOO_LONG = -25340;

struct KeyTranslation {
  std::int32_t status = KEY_TRANSLATE_OK;
  std::u16string units;  // what the key types; may be empty, and need not be valid UTF-16
};

class KeyboardInputSources {
 public:
  virtual ~KeyboardInputSources() = default;
  virtual std::unique_ptr<KeyboardInputSource> current_keyboard() = 0;
  virtual std::unique_ptr<KeyboardInputSource> current_keyboard_layout() = 0;
  virtual std::unique_ptr<KeyboardInputSource> current_ascii_capable_keyboard_layout() = 0;
  virtual std::uint32_t keyboard_type() = 0;
  // What `key_code` types on `layout`. A dead key leaves its state in
  // `dead_key_state` (0: none) and types nothing; the next key is typed with
  // that state and clears it. At most `max_length` units are written.
  virtual KeyTranslation translate(const KeyboardLayoutData& layout, std::uint16_t key_code, KeyAction action,
                                   std::uint32_t modifier_state, std::uint32_t keyboard_type, std::uint32_t options,
                                   std::uint32_t& dead_key_state, std::size_t max_length) = 0;
};

// The system's input sources, made on first use.
std::shared_ptr<KeyboardInputSources> system_keyboard_input_sources();

// An xkb layout by its rule names (the RMLVO set; empty means the rules' default).
struct XkbLayoutNames {
  std::string rules;
  std::string model;
  std::string layout;
  std::string variant;
  std::string options;
  friend bool operator==(const XkbLayoutNames&, const XkbLayoutNames&) = default;
};

// The names of /etc/default/keyboard's form of text (KEY=value lines, values
// optionally quoted, "#" comments): the first entry of XKBLAYOUT and of
// XKBVARIANT, XKBMODEL and XKBOPTIONS; "us" when no layout is named.
XkbLayoutNames parse_keyboard_configuration(std::string_view text);

// Input sources over libxkbcommon. The three current sources are one layout
// (the ASCII-capable one is "us" when the current layout does not type a-z
// unshifted). Its id is "xkb:" + layout, "(" + variant + ")" when there is one,
// and ":" + options when there are any. Layout data bytes are the compiled
// keymap's text.
//
// Translation maps each virtual key code through one fixed table to an evdev
// key code, and reads the key's first keysym at the level its modifiers select
// (Num Lock always on, as the keypad of a Mac keyboard always types digits;
// Option is the third level). A dead keysym (dead_*) types nothing and keeps
// itself as the dead-key state; the next key is composed with it through the
// compose table: a composed result is typed, a key the sequence does not go on
// with types the dead key's own character (dead key then space) followed by
// its own text; a modifier key leaves the state as it is. The Up action types
// nothing; the keyboard type is not used.
class XkbInputSources final : public KeyboardInputSources {
 public:
  struct Settings {
    std::filesystem::path xkb_root = "/usr/share/X11/xkb";
    std::filesystem::path compose_file = "/usr/share/X11/locale/en_US.UTF-8/Compose";
    // Asked at each query of a current source.
    std::function<XkbLayoutNames()> current_names;
  };

  explicit XkbInputSources(Settings settings);
  ~XkbInputSources() override;

  std::unique_ptr<KeyboardInputSource> current_keyboard() override;
  std::unique_ptr<KeyboardInputSource> current_keyboard_layout() override;
  std::unique_ptr<KeyboardInputSource> current_ascii_capable_keyboard_layout() override;
  std::uint32_t keyboard_type() override;
  KeyTranslation translate(const KeyboardLayoutData& layout, std::uint16_t key_code, KeyAction action,
                           std::uint32_t modifier_state, std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t& dead_key_state, std::size_t max_length) override;

  // The evdev key code of a virtual key code; 0 for a code without a key.
  static std::uint16_t evdev_code(std::uint16_t virtual_key_code);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sys
