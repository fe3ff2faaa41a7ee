#pragma once
// Test stand-in for the keyboard input sources: each of the three current
// sources is scripted (absent, without layout data, with empty data, with an
// id that is missing or any bytes), and a layout's translation is a table, so
// tests can show what real layouts never do (two UTF-16 units, a lone
// surrogate, an empty result). Every translation is recorded.
#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/platform/keyboard_input_sources.hpp"

namespace sys::fake {

// A layout whose keys type what the tables say; every other key types nothing.
class FakeKeyboardLayout final : public KeyboardLayoutData {
 public:
  std::vector<std::uint8_t> data = {1};  // empty: the byte pointer is null
  std::map<std::uint16_t, std::u16string> keys;
  // A dead key: sets this state and types nothing.
  std::map<std::uint16_t, std::uint32_t> dead_keys;
  // What a key types while a dead-key state is set; keys not listed type
  // their own text. Either way the state is cleared.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::u16string> composed;

  std::span<const std::uint8_t> bytes() const override { return data; }
};

struct FakeInputSourceScript {
  bool present = true;
  std::shared_ptr<const FakeKeyboardLayout> layout;  // null: no layout data
  std::optional<std::string> id = "fake.layout";     // nullopt: no id or a failed conversion
};

class FakeKeyboardInputSources final : public KeyboardInputSources {
 public:
  struct Call {
    const KeyboardLayoutData* layout;
    std::uint16_t key_code;
    KeyAction action;
    std::uint32_t modifier_state;
    std::uint32_t keyboard_type;
    std::uint32_t options;
    std::uint32_t dead_key_state;  // as passed in
    std::size_t max_length;
  };

  FakeInputSourceScript keyboard, keyboard_layout, ascii_capable_layout;
  std::uint32_t kbd_type = 40;

  std::unique_ptr<KeyboardInputSource> current_keyboard() override { return make(keyboard, 0); }
  std::unique_ptr<KeyboardInputSource> current_keyboard_layout() override { return make(keyboard_layout, 1); }
  std::unique_ptr<KeyboardInputSource> current_ascii_capable_keyboard_layout() override {
    return make(ascii_capable_layout, 2);
  }
  std::uint32_t keyboard_type() override { return kbd_type; }

  KeyTranslation translate(const KeyboardLayoutData& layout, std::uint16_t key_code, KeyAction action,
                           std::uint32_t modifier_state, std::uint32_t keyboard_type, std::uint32_t options,
                           std::uint32_t& dead_key_state, std::size_t max_length) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({&layout, key_code, action, modifier_state, keyboard_type, options, dead_key_state, max_length});
    }
    const auto* fake = dynamic_cast<const FakeKeyboardLayout*>(&layout);
    if (!fake) return {KEY_TRANSLATE_INVALID_ARGUMENT, {}};
    std::u16string text;
    if (auto it = fake->keys.find(key_code); it != fake->keys.end()) text = it->second;
    if (dead_key_state != 0) {
      if (auto it = fake->composed.find({dead_key_state, key_code}); it != fake->composed.end()) text = it->second;
      dead_key_state = 0;
    } else if (auto it = fake->dead_keys.find(key_code); it != fake->dead_keys.end()) {
      dead_key_state = it->second;
      return {};
    }
    if (text.size() > max_length) return {KEY_TRANSLATE_OUTPUT_TOO_LONG, {}};
    return {KEY_TRANSLATE_OK, text};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How often each query was asked: keyboard, keyboard layout, ASCII-capable.
  std::array<int, 3> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // Sources made and not yet released.
  int live_sources() const {
    std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  class Source final : public KeyboardInputSource {
   public:
    Source(FakeKeyboardInputSources& owner, FakeInputSourceScript script) : owner_(owner), script_(std::move(script)) {}
    ~Source() override {
      std::lock_guard lock(owner_.mutex_);
      --owner_.live_;
    }
    std::shared_ptr<const KeyboardLayoutData> layout_data() const override { return script_.layout; }
    std::optional<std::string> source_id(std::size_t capacity) const override {
      if (!script_.id || script_.id->size() + 1 > capacity) return std::nullopt;
      return script_.id;
    }

   private:
    FakeKeyboardInputSources& owner_;
    FakeInputSourceScript script_;
  };

  std::unique_ptr<KeyboardInputSource> make(const FakeInputSourceScript& script, int which) {
    std::lock_guard lock(mutex_);
    ++queries_[static_cast<std::size_t>(which)];
    if (!script.present) return nullptr;
    ++live_;
    return std::make_unique<Source>(*this, script);
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::array<int, 3> queries_{};
  int live_ = 0;
};

}  // namespace sys::fake
