/*
 * Tracks which simulated keys are down and lifts them again by posting key-up events. Presses and
 * releases are recorded in a mutex-guarded map from key to press time, hashed with a randomly
 * seeded SipHash. A release pass works on a copy of that map, drops each due key from the record
 * and queues a work item for it. The work item later turns the stored code back into a key and
 * posts its key-up under the lock of the shared keyboard context, while raw keys go straight to
 * the raw simulation.
 */
#include "src/server/input_service.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <random>
#include <vector>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/ipc/data_names.hpp"

namespace libquillmar::server::input_service {

namespace zlog = zeb_common::log;
namespace inp = inpulo::macos::macos_impl;
using libquillmar::ipc::Key;
using libquillmar::ipc::NamedKey;

namespace {

// One SipHash round over the four state words; sums wrap modulo 2^64. The statements feed on each
// other's results, so their order and rotation counts must stay as they are.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// Appends the low bytes of value, lowest first: 0x0102 in 2 bytes gives 02 01. More than 8 bytes
// would shift past the width of the value, which is undefined.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void escape_char(std::string& out, char32_t c) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\'': out += "\\'"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF are not characters.
bool is_scalar_value(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  // Bytes in whole 8-byte blocks: a length of 18 gives 16 here and leaves a tail of 2.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The length modulo 256 takes the top byte and at most 7 tail bytes fill the lower ones, so they
  // never overlap. This block is mixed in even when the tail is empty.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t hash_held_key(const HeldKey& key, const SipKeys& keys) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(18);
  // The variant index goes first, so a raw key and a code with the same numbers feed different
  // bytes. The hash covers just what equality compares, so equal keys hash alike.
  put_le(bytes, key.value.index(), 8);
  if (const auto* raw = std::get_if<RawHeldKey>(&key.value)) {
    put_le(bytes, raw->kind, 8);
    put_le(bytes, raw->code, 2);
  } else {
    put_le(bytes, std::get<std::uint64_t>(key.value), 8);
  }
  return siphash13(keys.k0, keys.k1, bytes);
}

HeldKeyHasher::HeldKeyHasher() {
  std::random_device random;
  // Each call of the device yields 32 bits, so two make one 64-bit key. A copied map copies its
  // hasher and these keys with it.
  auto word = [&random] { return (static_cast<std::uint64_t>(random()) << 32) | random(); };
  keys_.k0 = word();
  keys_.k1 = word();
}

const std::unordered_map<std::uint32_t, Key>& KEY_ID_MAP() {
  static const auto* map = [] {
    using enum NamedKey;
    // Position decides the id, index plus one: id 1 is Alt, id 45 is Alt again and id 75 is
    // RightAlt. Reordering names changes what recorded codes mean, and too few names would be
    // padded silently with the enumerator of value 0.
    static constexpr std::array<NamedKey, 75> keys = {
        Alt,       Backspace,   CapsLock,   Control,      Delete,   DownArrow, End,      Escape,     F1,      F10,
        F11,       F12,         F2,         F3,           F4,       F5,        F6,       F7,         F8,      F9,
        Home,      LeftArrow,   Meta,       Option,       PageDown, PageUp,    Return,   RightArrow, Shift,   Space,
        Tab,       UpArrow,     Numpad0,    Numpad1,      Numpad2,  Numpad3,   Numpad4,  Numpad5,    Numpad6, Numpad7,
        Numpad8,   Numpad9,     Cancel,     Clear,        Alt,      Pause,     Kana,     Hangul,     Junja,   Final,
        Hanja,     Kanji,       Convert,    Select,       Print,    Execute,   Snapshot, Insert,     Help,    Sleep,
        Separator, Scroll,      NumLock,    RWin,         Apps,     Multiply,  Add,      Subtract,   Decimal, Divide,
        Equals,    NumpadEnter, RightShift, RightControl, RightAlt};
    auto* m = new std::unordered_map<std::uint32_t, Key>(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) m->emplace(static_cast<std::uint32_t>(i + 1), Key(keys[i]));
    return m;
  }();
  return *map;
}

std::string key_debug_text(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    // The enumerator's value is the index, so the name table must keep the order of the enum.
    return std::string(libquillmar::ipc::kKeyNames[static_cast<std::size_t>(*named)]);
  }
  if (const auto* layout = std::get_if<libquillmar::ipc::KeyLayout>(&key)) {
    std::string out = "Layout('";
    escape_char(out, layout->ch);
    out += "')";
    return out;
  }
  return fmt::format("Raw({})", std::get<libquillmar::ipc::KeyRaw>(key).code);
}

// The queue and the raw simulation are plain pointers that are not owned: they must be set and
// outlive this object and its queued work.
HeldKeys::HeldKeys(Services services) : services_(std::move(services)) {}

void HeldKeys::record_key_state(const HeldKey& key, bool down) {
  std::lock_guard lock(mutex_);
  if (down) {
    // A repeated press overwrites the old time, so the timeout counts from the latest one.
    keys_.insert_or_assign(key, services_.now());
  } else {
    keys_.erase(key);
  }
}

HeldKeyMap HeldKeys::snapshot() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

void HeldKeys::release_held_keys(bool force) {
  // Looping over a copy leaves the mutex free for record_key_state below, which locks it again,
  // and keeps the erasing away from the map being walked.
  HeldKeyMap held = snapshot();
  if (held.empty()) return;
  const std::chrono::nanoseconds now = force ? std::chrono::nanoseconds::zero() : services_.now();
  for (const auto& [key, down_at] : held) {
    if (!force) {
      // A time after now (another clock reading, a fake) counts as no time held.
      auto elapsed = now > down_at ? now - down_at : std::chrono::nanoseconds::zero();
      // The count is cast to unsigned, so a negative time would turn huge and release the key at
      // once; the clamp above prevents that. Fractions are cut off: 359999.9 ms counts as 359999
      // and the key stays held.
      auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      if (ms < KEY_DOWN_TIMEOUT_MS) continue;
    }
    // Dropped before the work is queued, so a later pass does not queue a second key-up for the
    // same press.
    record_key_state(key, false);
    // The work item owns its own copy of the key, because the local map is gone by the time it
    // runs.
    auto box = std::make_unique<HeldKey>(key);
    services_.main_queue->run_async(
        [box = std::move(box), context = services_.context, raw = services_.raw_simulation]() mutable {
          release_held_key(std::move(box), *context, *raw);
        });
  }
}

HeldKeys& HELD_KEYS() {
  static auto* keys = new HeldKeys(
      {&sys::main_queue(), inp::INPULO_CONTEXT(), &inp::RAW_KEY_SIMULATION(), [] { return sys::uptime_now(); }});
  return *keys;
}

void record_key_state(const HeldKey& key, bool down) { HELD_KEYS().record_key_state(key, down); }

void release_held_keys(bool force) { HELD_KEYS().release_held_keys(force); }

void release_held_key(std::unique_ptr<HeldKey> key, inp::SharedInpuloContext& shared,
                      inp::RawKeySimulation& raw_simulation) {
  if (const auto* raw = std::get_if<RawHeldKey>(&key->value)) {
    release_raw_key(raw_simulation, inp::RawKeyEvent{raw->kind, raw->code, false});
    return;
  }
  const std::uint64_t code = std::get<std::uint64_t>(key->value);
  Key released;
  if (code <= LAST_CONTROL_KEY_ID) {
    auto it = KEY_ID_MAP().find(static_cast<std::uint32_t>(code));
    // Id 0 and ids 76 to 9998 have no key; nothing is posted or logged for them.
    if (it == KEY_ID_MAP().end()) return;
    released = it->second;
  } else {
    // Undoes the offset of character codes: 10096 - 9999 = 97, which is 'a'. A result that is no
    // valid character becomes NUL.
    std::uint32_t scalar = static_cast<std::uint32_t>(code) - static_cast<std::uint32_t>(FIRST_CHARACTER_CODE);
    released = libquillmar::ipc::KeyLayout{is_scalar_value(scalar) ? static_cast<char32_t>(scalar) : U'\0'};
  }
  {
    // Held from the key lookup to the post, since both use the shared context and its flags.
    std::lock_guard lock(shared.mutex);
    inp::InpuloContext& context = shared.context;
    std::uint16_t key_code = inp::key_to_keycode(context, released);
    // A key without a code is posted with NO_KEYCODE all the same.
    if (context.event_source && context.platform.events) {
      std::shared_ptr<sys::EventSource> source = context.event_source;
      auto event = context.platform.events->create_keyboard_event(source.get(), key_code, false);
      if (event) {
        inp::post_event(*context.platform.events, context.flags, context.ignore_flags, std::move(event), key_code);
      }
    }
  }
  zlog::debug(LOG_TARGET, "Fixed {} timeout", key_debug_text(released));
}

void release_raw_key(inp::RawKeySimulation& raw_simulation, const inp::RawKeyEvent& key_up) {
  raw_simulation.simulate(key_up);
}

}  // namespace libquillmar::server::input_service
