/*
 * Detects which settings a write has changed and raises the restart flags that follow from them. A
 * snapshot is taken before the write; afterwards the same settings are read again and compared
 * with it. OptionsChangeGuard carries the snapshot across the write and triggers the comparison
 * once, at the latest in its destructor. The free functions forward to one process-wide instance,
 * which also holds the flags and the current voice-call device.
 */
#include "src/server/option_side_effects.hpp"

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/tls/tls.hpp"

namespace libquillmar::server {

namespace zlog = zeb_common::log;

OptionSideEffects::OptionSideEffects(SideEffectsDeps deps) : deps_(std::move(deps)) {}

// Has to run before the write: taken later, it would equal the new values and no change would be
// seen. The values are copies, so the write cannot alter them.
OptionsSnapshot OptionSideEffects::options_restart_snapshot() {
  OptionsSnapshot s;
  s.stop_service = deps_.get_option("stop-service");
  s.rendezvous_servers = deps_.get_rendezvous_servers();
  s.audio_input = deps_.get_option("audio-input");
  s.voice_call_input = deps_.get_option("voice-call-input");
  s.allow_websocket = deps_.get_option("allow-websocket");
  s.disable_udp = deps_.get_option("disable-udp");
  s.allow_insecure_tls_fallback = deps_.get_option("allow-insecure-tls-fallback");
  s.api_server = deps_.get_option("api-server");
  return s;
}

void OptionSideEffects::apply_option_side_effects(OptionsSnapshot snapshot) {
  bool restart = false;
  if (deps_.get_option("allow-insecure-tls-fallback") != snapshot.allow_insecure_tls_fallback) {
    // The cache is emptied before the restart flags go up, so whoever reacts to them does not find
    // the old TLS choices. The restart is then already decided and the other settings need no
    // comparison.
    deps_.reset_tls_cache();
    restart = true;
  } else {
    // In this order; the first difference decides and the rest is not read.
    restart = deps_.get_option("stop-service") != snapshot.stop_service ||
              deps_.get_rendezvous_servers() != snapshot.rendezvous_servers ||
              deps_.get_option("allow-websocket") != snapshot.allow_websocket ||
              deps_.get_option("disable-udp") != snapshot.disable_udp ||
              deps_.get_option("api-server") != snapshot.api_server;
  }
  if (restart) restart_rendezvous_mediator();
  // The two audio settings are compared on their own and do not restart the rendezvous connection.
  // If both changed, the second restart request finds the flag already raised.
  if (deps_.get_option("audio-input") != snapshot.audio_input) restart_audio_service();
  if (std::string voice = deps_.get_option("voice-call-input"); voice != snapshot.voice_call_input) {
    set_voice_call_input_device(std::move(voice), true);
  }
}

void OptionSideEffects::restart_rendezvous_mediator() {
  flags_.rendezvous[0].store(true, std::memory_order_seq_cst);
  flags_.rendezvous[1].store(true, std::memory_order_seq_cst);
  zlog::info(LOG_RENDEZVOUS_MEDIATOR, "server restart");
}

void OptionSideEffects::restart_audio_service() {
  zlog::info(LOG_AUDIO_SERVICE, "restart the audio service, freezing now...");
  // A load then a store: two callers may both store true, which is harmless.
  if (!flags_.audio.load(std::memory_order_seq_cst)) flags_.audio.store(true, std::memory_order_seq_cst);
}

void OptionSideEffects::set_voice_call_input_device(std::optional<std::string> device, bool replace) {
  if (!replace) {
    std::lock_guard lock(voice_call_mutex_);
    // Tests whether a device is stored, not whether its name is empty: a stored empty name also
    // blocks the change.
    if (voice_call_input_device_) return;
  }
  {
    std::lock_guard lock(voice_call_mutex_);
    // With "A" stored, setting "A" again stops here without an audio restart, while "B" goes on to
    // be stored. No device and an empty name count as different.
    if (voice_call_input_device_ == device) return;
  }
  {
    std::lock_guard lock(voice_call_mutex_);
    voice_call_input_device_ = std::move(device);
  }
  // Raised after the new device is stored, so a reader that reacts to the flag finds the new
  // value.
  restart_audio_service();
}

std::optional<std::string> OptionSideEffects::get_voice_call_input_device() {
  std::lock_guard lock(voice_call_mutex_);
  return voice_call_input_device_;
}

void reset_tls_cache() {
  // Each map under its own write lock, never both at once.
  zeb_common::tls::TLS_TYPE_CACHE().clear();
  zeb_common::tls::TLS_ACCEPT_INVALID_CACHE().clear();
}

OptionSideEffects& option_side_effects() {
  // Never deleted, so guards released late in the process's life still find it.
  static auto* effects = new OptionSideEffects(SideEffectsDeps{
      [](std::string_view key) { return zeb_common::config::get_option(key); },
      [] { return zeb_common::config::get_rendezvous_servers(); },
      [] { reset_tls_cache(); },
  });
  return *effects;
}

OptionsSnapshot options_restart_snapshot() { return option_side_effects().options_restart_snapshot(); }
void apply_option_side_effects(OptionsSnapshot snapshot) {
  option_side_effects().apply_option_side_effects(std::move(snapshot));
}
void restart_rendezvous_mediator() { option_side_effects().restart_rendezvous_mediator(); }
void set_voice_call_input_device(std::optional<std::string> device, bool replace) {
  option_side_effects().set_voice_call_input_device(std::move(device), replace);
}
std::optional<std::string> get_voice_call_input_device() { return option_side_effects().get_voice_call_input_device(); }

OptionsChangeGuard::OptionsChangeGuard(OptionsSnapshot snapshot)
    : OptionsChangeGuard(std::move(snapshot), std::nullopt, nullptr, apply_option_side_effects) {}

OptionsChangeGuard::OptionsChangeGuard(OptionsSnapshot snapshot, std::optional<bool> previous_no_socks_no_websocket,
                                       Retest retest, Apply apply)
    : snapshot_(std::move(snapshot)),
      previous_(previous_no_socks_no_websocket),
      retest_(std::move(retest)),
      apply_(std::move(apply)) {}

OptionsChangeGuard::OptionsChangeGuard(OptionsChangeGuard&& other) noexcept
    : snapshot_(std::move(other.snapshot_)),
      previous_(other.previous_),
      retest_(std::move(other.retest_)),
      apply_(std::move(other.apply_)) {
  // Moving from an optional leaves it engaged. Without this reset the destructor of the moved-from
  // guard would run the side effects a second time.
  other.snapshot_.reset();
}

OptionsChangeGuard::~OptionsChangeGuard() {
  try {
    // Does nothing if release was already called. Exceptions are swallowed only here; a direct
    // call of release passes them on to its caller.
    release();
  } catch (...) {
    // A destructor never throws; the side effects themselves report nothing.
  }
}

void OptionsChangeGuard::release() {
  if (!snapshot_) return;
  OptionsSnapshot snapshot = std::move(*snapshot_);
  // Cleared before the callbacks run, so neither an exception from one of them nor a nested call
  // can start the effects twice.
  snapshot_.reset();
  // The first test asks whether a mode is held, not what it is: a held false still triggers the
  // re-test.
  if (previous_ && retest_) retest_(*previous_);
  if (apply_) apply_(std::move(snapshot));
}

}  // namespace libquillmar::server
