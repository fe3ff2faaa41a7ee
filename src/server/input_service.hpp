#pragma once
// The keys that input simulation holds down, with the time each went down,
// and their release: all of them on demand (as at exit), or those held for six
// minutes. A release drops the key from the record and posts its key-up on the
// main queue through the keyboard back end.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "libs/inpulo/src/macos/macos_impl.hpp"
#include "libs/inpulo/src/macos/raw_simulation.hpp"
#include "libs/platform/main_queue.hpp"
#include "libs/platform/uptime_clock.hpp"
#include "src/ipc/data_payloads.hpp"

namespace libquillmar::server::input_service {

inline constexpr std::string_view LOG_TARGET = "libquillmar::server::input_service";

inline constexpr std::uint64_t KEY_DOWN_TIMEOUT_MS = 360000;
// Codes up to this one are control-key ids; from the next one on, characters.
inline constexpr std::uint64_t LAST_CONTROL_KEY_ID = 9998;
inline constexpr std::uint64_t FIRST_CHARACTER_CODE = 9999;

struct RawHeldKey {
  std::uint16_t kind = 0;  // RAW_KIND_MACOS_VIRTUAL_KEY: a macOS virtual key code
  std::uint16_t code = 0;
  friend bool operator==(const RawHeldKey&, const RawHeldKey&) = default;
};

// A held key: a raw code, or a code (a control-key id up to
// LAST_CONTROL_KEY_ID, else FIRST_CHARACTER_CODE plus a character's scalar).
struct HeldKey {
  std::variant<RawHeldKey, std::uint64_t> value;

  static HeldKey raw(std::uint16_t kind, std::uint16_t code) { return {RawHeldKey{kind, code}}; }
  static HeldKey code(std::uint64_t code) { return {code}; }
  friend bool operator==(const HeldKey&, const HeldKey&) = default;
};

// SipHash-1-3 of the bytes under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

struct SipKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};
// The form as a 64-bit value, then the code as 64 bits (code form) or the
// kind as 64 and the code as 16 bits (raw form), little-endian, under SipHash-1-3.
std::uint64_t hash_held_key(const HeldKey& key, const SipKeys& keys);

// The map's hasher: keys chosen at random when the map is made.
class HeldKeyHasher {
 public:
  HeldKeyHasher();
  explicit HeldKeyHasher(SipKeys keys) : keys_(keys) {}
  std::size_t operator()(const HeldKey& key) const { return static_cast<std::size_t>(hash_held_key(key, keys_)); }

 private:
  SipKeys keys_;
};

// When a key went down, on the uptime clock.
using HeldKeyMap = std::unordered_map<HeldKey, std::chrono::nanoseconds, HeldKeyHasher>;

// Control-key ids 1-75 and their keys.
const std::unordered_map<std::uint32_t, libquillmar::ipc::Key>& KEY_ID_MAP();

// "Escape", "Layout('a')", "Raw(7)".
std::string key_debug_text(const libquillmar::ipc::Key& key);

// The record of held keys and the services its releases go through.
class HeldKeys {
 public:
  struct Services {
    sys::MainQueue* main_queue = nullptr;
    std::shared_ptr<inpulo::macos::macos_impl::SharedInpuloContext> context;
    inpulo::macos::macos_impl::RawKeySimulation* raw_simulation = nullptr;
    sys::UptimeClock now;
  };

  explicit HeldKeys(Services services);

  // Down: the key is held from now (again, if it was). Up: it is no longer.
  void record_key_state(const HeldKey& key, bool down);
  // Drops the keys held for KEY_DOWN_TIMEOUT_MS or longer (every key when
  // forced) and queues one key-up work item per key on the main queue.
  void release_held_keys(bool force);
  HeldKeyMap snapshot() const;

 private:
  Services services_;
  mutable std::mutex mutex_;
  HeldKeyMap keys_;
};

// The process-wide record, over the process's main queue, INPULO_CONTEXT, the
// raw simulation and the uptime clock; made on first use, never destroyed.
HeldKeys& HELD_KEYS();
void record_key_state(const HeldKey& key, bool down);
void release_held_keys(bool force);

// The work item of one key on the main queue: the key-up through the
// keyboard back end (or the raw simulation); frees the box.
void release_held_key(std::unique_ptr<HeldKey> key, inpulo::macos::macos_impl::SharedInpuloContext& context,
                      inpulo::macos::macos_impl::RawKeySimulation& raw_simulation);
// Hands a raw key-up to the raw simulation.
void release_raw_key(inpulo::macos::macos_impl::RawKeySimulation& raw_simulation,
                     const inpulo::macos::macos_impl::RawKeyEvent& key_up);

}  // namespace libquillmar::server::input_service
