/*
 * Translates virtual key codes into text with libxkbcommon, using the layout named in the system's
 * keyboard configuration. Layout names go through a cache of compiled keymaps, and a source handed
 * out shares ownership of its keymap. A translation maps the virtual code to an evdev code, builds
 * a fresh modifier state, looks up the keysym and then the text, and sends dead keys through a
 * compose table. The waiting dead key is kept by the caller between calls, while the cache and
 * compose table sit in State behind its mutex.
 */
#include "libs/platform/keyboard_input_sources.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

namespace sys {

namespace {

// Virtual key code (index) to evdev key code; 0 where no key has that code.
constexpr std::array<std::uint16_t, 128> EVDEV_OF_VIRTUAL_KEY = {
    30,  31,  32,  33,  35,  34,  44,  45,   // 0-7: A S D F H G Z X
    46,  47,  86,  48,  16,  17,  18,  19,   // 8-15: C V section B Q W E R
    21,  20,  2,   3,   4,   5,   7,   6,    // 16-23: Y T 1 2 3 4 6 5
    13,  10,  8,   12,  9,   11,  27,  24,   // 24-31: = 9 7 - 8 0 ] O
    22,  26,  23,  25,  28,  38,  36,  40,   // 32-39: U [ I P Return L J '
    37,  39,  43,  51,  53,  49,  50,  52,   // 40-47: K ; \ , / N M .
    15,  57,  41,  14,  0,   1,   126, 125,  // 48-55: Tab Space ` Backspace - Escape RCommand Command
    42,  58,  56,  29,  54,  100, 97,  464,  // 56-63: Shift CapsLock Option Control RShift ROption RControl Fn
    187, 83,  0,   55,  0,   78,  0,   69,   // 64-71: F17 KP. - KP* - KP+ - KPClear
    115, 114, 113, 98,  96,  0,   74,  188,  // 72-79: VolUp VolDown Mute KP/ KPEnter - KP- F18
    189, 117, 82,  79,  80,  81,  75,  76,   // 80-87: F19 KP= KP0 KP1 KP2 KP3 KP4 KP5
    77,  71,  190, 72,  73,  124, 89,  121,  // 88-95: KP6 KP7 F20 KP8 KP9 Yen Ro KP,
    63,  64,  65,  61,  66,  67,  123, 87,   // 96-103: F5 F6 F7 F3 F8 F9 Eisu F11
    122, 183, 186, 184, 0,   68,  127, 88,   // 104-111: Kana F13 F16 F14 - F10 Menu F12
    0,   185, 110, 102, 104, 111, 62,  107,  // 112-119: - F15 Help Home PageUp ForwardDelete F4 End
    60,  109, 59,  105, 106, 108, 103, 0,    // 120-127: F2 PageDown F1 Left Right Down Up -
};

// xkb keycodes are evdev codes plus 8.
constexpr xkb_keycode_t XKB_EVDEV_OFFSET = 8;

// Replaces libxkbcommon's default logger, which writes to stderr.
void quiet_log(xkb_context*, xkb_log_level, const char*, va_list) {}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

std::string unquote(std::string value) {
  // Quotes go only as a matching pair, and the size check keeps a lone quote character from
  // counting as both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Layout and variant lists run in parallel, so taking the first of each keeps them paired: "us,de"
// with ",nodeadkeys" gives "us" and an empty variant. Without a comma the whole list is the entry.
std::string first_entry(const std::string& list) { return trim(list.substr(0, list.find(','))); }

// Expects valid UTF-8. Code points from U+10000 up become a surrogate pair: for U+1F600 the
// remainder is 0xF600, which gives 0xD83D and 0xDE00.
std::u16string utf16_of(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    // A sequence cut off by the end of the text is dropped rather than read past it.
    if (i + len > utf8.size()) break;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Dead keys are recognised by keysym name, such as dead_acute, so no list of codes is needed.
bool is_dead_keysym(xkb_keysym_t sym) {
  char name[64];
  return xkb_keysym_get_name(sym, name, sizeof name) > 0 && std::string_view(name).starts_with("dead_");
}

// This and the next four deleters let unique_ptr drop the one reference it owns on a libxkbcommon
// object.
struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapDeleter {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct ComposeTableDeleter {
  void operator()(xkb_compose_table* t) const { xkb_compose_table_unref(t); }
};
struct ComposeStateDeleter {
  void operator()(xkb_compose_state* s) const { xkb_compose_state_unref(s); }
};

// One compiled layout: its keymap, the keymap's text as its bytes, its id.
class XkbLayout final : public KeyboardLayoutData {
 public:
  XkbLayout(std::unique_ptr<xkb_keymap, KeymapDeleter> keymap, std::string id)
      : keymap_(std::move(keymap)), id_(std::move(id)) {
    // The library returns a malloc'd string, so it is copied and freed here. If it returns null,
    // bytes() is an empty span.
    if (char* text = xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1)) {
      text_ = text;
      std::free(text);
    }
  }
  std::span<const std::uint8_t> bytes() const override {
    // The span points into text_ and is valid only while this layout lives.
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }
  xkb_keymap* keymap() const { return keymap_.get(); }
  const std::string& id() const { return id_; }

  // A state with Num Lock locked and the given modifier bits.
  std::unique_ptr<xkb_state, StateDeleter> state_for(std::uint32_t modifier_state) const {
    // A new state for each call keeps modifiers of one translation from leaking into the next, and
    // leaves the shared keymap unchanged.
    std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(keymap_.get()));
    if (!state) return state;
    auto bit = [&](const char* name) -> xkb_mod_mask_t {
      xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap_.get(), name);
      // A modifier the keymap does not define adds no bit, so asking for it has no effect.
      return i == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << i;
    };
    xkb_mod_mask_t depressed = 0;
    if (modifier_state & KEY_MODIFIER_SHIFT) depressed |= bit(XKB_MOD_NAME_SHIFT);
    // Mod5 is where the usual xkb layouts put the third level, so Option acts as AltGr.
    if (modifier_state & KEY_MODIFIER_OPTION) depressed |= bit("Mod5");
    if (modifier_state & KEY_MODIFIER_CONTROL) depressed |= bit(XKB_MOD_NAME_CTRL);
    if (modifier_state & KEY_MODIFIER_COMMAND) depressed |= bit(XKB_MOD_NAME_LOGO);
    // With Num Lock on, the keypad keys type digits instead of moving the cursor.
    xkb_mod_mask_t locked = bit(XKB_MOD_NAME_NUM);
    if (modifier_state & KEY_MODIFIER_CAPS_LOCK) locked |= bit(XKB_MOD_NAME_CAPS);
    // The zeros mean no latched modifiers and the first layout group, which is the only one asked
    // for by parsed configurations.
    xkb_state_update_mask(state.get(), depressed, 0, locked, 0, 0, 0);
    return state;
  }

  // Whether every letter a-z is typed by some key without modifiers.
  bool types_ascii_letters() const {
    auto state = state_for(0);
    if (!state) return false;
    bool seen[26] = {};
    for (std::uint16_t evdev : EVDEV_OF_VIRTUAL_KEY) {
      if (evdev == 0) continue;
      std::uint32_t c = xkb_state_key_get_utf32(state.get(), evdev + XKB_EVDEV_OFFSET);
      if (c >= 'a' && c <= 'z') seen[c - 'a'] = true;
    }
    for (bool s : seen)
      if (!s) return false;
    return true;
  }

 private:
  std::unique_ptr<xkb_keymap, KeymapDeleter> keymap_;
  std::string id_;
  std::string text_;
};

// Shares ownership of the layout, so a source and its layout data outlive the cache they came
// from.
class XkbSource final : public KeyboardInputSource {
 public:
  explicit XkbSource(std::shared_ptr<const XkbLayout> layout) : layout_(std::move(layout)) {}
  std::shared_ptr<const KeyboardLayoutData> layout_data() const override { return layout_; }
  std::optional<std::string> source_id(std::size_t capacity) const override {
    const std::string& id = layout_->id();
    // The capacity includes a terminating zero: "xkb:us" has 6 characters and needs 7. An embedded
    // zero would cut the id short for such a reader.
    if (id.size() + 1 > capacity || id.find('\0') != std::string::npos) return std::nullopt;
    return id;
  }

 private:
  std::shared_ptr<const XkbLayout> layout_;
};

// Layout "de" with variant "nodeadkeys" and options "compose:ralt" gives
// "xkb:de(nodeadkeys):compose:ralt". Model and rules are left out, so layouts that differ only
// there share an id.
std::string source_id_of(const XkbLayoutNames& names) {
  std::string id = "xkb:" + names.layout;
  if (!names.variant.empty()) id += "(" + names.variant + ")";
  if (!names.options.empty()) id += ":" + names.options;
  return id;
}

}  // namespace

// Reads KEY=value lines, skipping comments and lines without an equals sign. When a key is
// repeated, the last line wins.
XkbLayoutNames parse_keyboard_configuration(std::string_view text) {
  XkbLayoutNames names;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(t).substr(0, eq));
    std::string value = unquote(trim(std::string_view(t).substr(eq + 1)));
    if (key == "XKBMODEL") {
      names.model = value;
    } else if (key == "XKBLAYOUT") {
      names.layout = first_entry(value);
    } else if (key == "XKBVARIANT") {
      names.variant = first_entry(value);
    } else if (key == "XKBOPTIONS") {
      names.options = value;
    }
  }
  // A variant has meaning only for its own layout, so it is cleared along with the fallback to
  // "us"; model and options are kept.
  if (names.layout.empty()) {
    names.layout = "us";
    names.variant.clear();
  }
  return names;
}

// State shared by the methods of XkbInputSources. The functions here do not lock, so the caller
// must hold mutex while using layout, current or the compose functions.
struct XkbInputSources::State {
  Settings settings;
  std::mutex mutex;
  std::unique_ptr<xkb_context, ContextDeleter> context;
  std::vector<std::pair<XkbLayoutNames, std::shared_ptr<const XkbLayout>>> layouts;  // compiled ones, null for failures
  bool compose_loaded = false;
  std::unique_ptr<xkb_compose_table, ComposeTableDeleter> compose;

  // Returns the cached layout for these exact names or compiles it. Failures are cached as null
  // too, so a bad configuration is not compiled again on every call.
  std::shared_ptr<const XkbLayout> layout(const XkbLayoutNames& names) {
    for (const auto& [n, l] : layouts)
      if (n == names) return l;
    std::shared_ptr<const XkbLayout> compiled;
    if (context) {
      // Empty names are passed as null to let libxkbcommon pick its defaults. The pointers borrow
      // from names, which outlives the compile call.
      xkb_rule_names rmlvo{names.rules.empty() ? nullptr : names.rules.c_str(),
                           names.model.empty() ? nullptr : names.model.c_str(),
                           names.layout.empty() ? nullptr : names.layout.c_str(),
                           names.variant.empty() ? nullptr : names.variant.c_str(),
                           names.options.empty() ? nullptr : names.options.c_str()};
      std::unique_ptr<xkb_keymap, KeymapDeleter> keymap(
          xkb_keymap_new_from_names(context.get(), &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS));
      if (keymap) compiled = std::make_shared<XkbLayout>(std::move(keymap), source_id_of(names));
    }
    layouts.emplace_back(names, compiled);
    return compiled;
  }

  std::shared_ptr<const XkbLayout> current() {
    // The names are asked for on every call, so a changed configuration takes effect at the next
    // lookup, while unchanged names hit the cache.
    return settings.current_names ? layout(settings.current_names()) : nullptr;
  }

  xkb_compose_table* compose_table() {
    if (!compose_loaded && context) {
      // Set before the file is opened, so a missing or unusable file is tried once and then leaves
      // the table null for good.
      compose_loaded = true;
      if (FILE* f = std::fopen(settings.compose_file.c_str(), "re")) {
        compose.reset(xkb_compose_table_new_from_file(context.get(), f, "en_US.UTF-8", XKB_COMPOSE_FORMAT_TEXT_V1,
                                                      XKB_COMPOSE_COMPILE_NO_FLAGS));
        std::fclose(f);
      }
    }
    return compose.get();
  }

  // Feeds the keysyms into a fresh compose state: the status after the last
  // one, or ignored when the compose table skipped the last keysym.
  struct Composed {
    bool ignored = false;
    xkb_compose_status status = XKB_COMPOSE_NOTHING;
    std::string text;
  };
  Composed compose_keys(std::initializer_list<xkb_keysym_t> syms) {
    Composed out;
    xkb_compose_table* table = compose_table();
    // Without a table the status stays at nothing composed, so callers fall back to their plain
    // text.
    if (!table) return out;
    std::unique_ptr<xkb_compose_state, ComposeStateDeleter> state(
        xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS));
    if (!state) return out;
    for (xkb_keysym_t sym : syms) out.ignored = xkb_compose_state_feed(state.get(), sym) == XKB_COMPOSE_FEED_IGNORED;
    out.status = xkb_compose_state_get_status(state.get());
    if (out.status == XKB_COMPOSE_COMPOSED) {
      char buf[64];
      int n = xkb_compose_state_get_utf8(state.get(), buf, sizeof buf);
      // A length that reaches the buffer size means the text was cut, so it is left empty.
      if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) out.text.assign(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The character a dead key types on its own (the dead key then space).
  std::string spacing_text(xkb_keysym_t dead) {
    // With the usual compose table, dead_tilde followed by space gives "~". If the pair does not
    // compose, the dead key contributes no text.
    Composed c = compose_keys({dead, XKB_KEY_space});
    return c.status == XKB_COMPOSE_COMPOSED ? c.text : std::string();
  }
};

XkbInputSources::XkbInputSources(Settings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  // The system's files only: no include path or names from the environment
  // or the home directory.
  state_->context.reset(xkb_context_new(
      static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
  if (state_->context) {
    xkb_context_set_log_fn(state_->context.get(), quiet_log);
    // Without this path no layout files can be found, so the context is dropped; layout() then
    // returns null and the sources come back null.
    if (!xkb_context_include_path_append(state_->context.get(), state_->settings.xkb_root.c_str())) {
      state_->context.reset();
    }
  }
}

XkbInputSources::~XkbInputSources() = default;

std::unique_ptr<KeyboardInputSource> XkbInputSources::current_keyboard() { return current_keyboard_layout(); }

std::unique_ptr<KeyboardInputSource> XkbInputSources::current_keyboard_layout() {
  std::lock_guard lock(state_->mutex);
  auto layout = state_->current();
  if (!layout) return nullptr;
  return std::make_unique<XkbSource>(std::move(layout));
}

std::unique_ptr<KeyboardInputSource> XkbInputSources::current_ascii_capable_keyboard_layout() {
  std::lock_guard lock(state_->mutex);
  auto layout = state_->current();
  // A layout such as Russian types no a-z on its own, so plain "us" takes its place here. The
  // fallback can itself fail to compile, hence the null check that follows.
  if (!layout || !layout->types_ascii_letters()) layout = state_->layout(XkbLayoutNames{.layout = "us"});
  if (!layout) return nullptr;
  return std::make_unique<XkbSource>(std::move(layout));
}

std::uint32_t XkbInputSources::keyboard_type() { return 0; }

// 0 stands both for codes beyond the table and for gaps inside it, so callers need only one check.
std::uint16_t XkbInputSources::evdev_code(std::uint16_t virtual_key_code) {
  return virtual_key_code < EVDEV_OF_VIRTUAL_KEY.size() ? EVDEV_OF_VIRTUAL_KEY[virtual_key_code] : 0;
}

// dead_key_state holds the keysym of a waiting dead key, or 0 for none, and the caller must pass
// it back unchanged. For dead_acute then e, the first call stores the keysym and returns no text;
// the second feeds both to the compose table, returns "é" and resets the state to 0.
KeyTranslation XkbInputSources::translate(const KeyboardLayoutData& layout, std::uint16_t key_code, KeyAction action,
                                          std::uint32_t modifier_state, std::uint32_t, std::uint32_t options,
                                          std::uint32_t& dead_key_state, std::size_t max_length) {
  // Only layouts made by this implementation carry a keymap; others are rejected.
  const auto* xkb = dynamic_cast<const XkbLayout*>(&layout);
  if (!xkb || key_code >= EVDEV_OF_VIRTUAL_KEY.size()) return {KEY_TRANSLATE_INVALID_ARGUMENT, {}};
  // Releasing a key types nothing and leaves a waiting dead key in place.
  if (action == KeyAction::Up) return {};
  std::uint16_t evdev = evdev_code(key_code);
  if (evdev == 0) return {};
  // Needed for the compose table, which is loaded at first use; the keymap is only read and the
  // xkb state is local.
  std::lock_guard lock(state_->mutex);
  auto state = xkb->state_for(modifier_state);
  if (!state) return {KEY_TRANSLATE_INVALID_ARGUMENT, {}};
  const xkb_keycode_t code = evdev + XKB_EVDEV_OFFSET;
  xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), code);
  if (sym == XKB_KEY_NoSymbol) return {};

  // This text follows Control as well as the layout, so Control with C gives U+0003 although the
  // keysym is still that of the letter.
  auto key_text = [&]() -> std::string {
    char buf[64];
    int n = xkb_state_key_get_utf8(state.get(), code, buf, sizeof buf);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n))
                                                             : std::string();
  };
  const bool dead_keys = (options & KEY_TRANSLATE_NO_DEAD_KEYS) == 0;
  const bool dead = is_dead_keysym(sym);
  std::string text;
  if (!dead_keys) {
    // With dead keys turned off, a dead key types its spacing form at once and dead_key_state is
    // neither read nor changed.
    text = dead ? state_->spacing_text(sym) : key_text();
  } else if (dead_key_state != 0) {
    auto composed = state_->compose_keys({dead_key_state, sym});
    if (composed.ignored) return {};  // a modifier: the dead key still waits
    if (composed.status == XKB_COMPOSE_COMPOSED) {
      text = composed.text;
      dead_key_state = 0;
    } else {
      // The pair does not compose, so the waiting key is typed on its own. A second dead key then
      // waits in its place, while an ordinary key adds its text: dead_tilde then x gives "~x".
      text = state_->spacing_text(dead_key_state);
      if (dead) {
        dead_key_state = sym;
      } else {
        text += key_text();
        dead_key_state = 0;
      }
    }
  } else if (dead) {
    dead_key_state = sym;
    return {};
  } else {
    text = key_text();
  }
  std::u16string units = utf16_of(text);
  // The limit counts UTF-16 units, so a character above U+FFFF uses two.
  if (units.size() > max_length) return {KEY_TRANSLATE_OUTPUT_TOO_LONG, {}};
  return {KEY_TRANSLATE_OK, std::move(units)};
}

std::shared_ptr<KeyboardInputSources> system_keyboard_input_sources() {
  static auto* sources = new std::shared_ptr<KeyboardInputSources>(
      std::make_shared<XkbInputSources>(XkbInputSources::Settings{.current_names = [] {
        // Read again at each lookup. A missing file leaves the text empty, which the parser turns
        // into the "us" layout.
        std::ifstream in("/etc/default/keyboard");
        std::stringstream text;
        if (in) text << in.rdbuf();
        return parse_keyboard_configuration(text.str());
      }}));
  return *sources;
}

}  // namespace sys
