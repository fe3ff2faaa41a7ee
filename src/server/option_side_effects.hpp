#pragma once
// What follows a write of the options or of the whole synchronised
// configuration: eight restart-relevant values are read before the write and
// compared after it; a change raises the restart flag of the rendezvous
// connection or of the audio service, forgets the TLS choices per host, or
// updates the voice-call input device. The components that react to the
// flags are not part of this program: here the flags are only raised.
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libquillmar::server {

inline constexpr std::string_view LOG_RENDEZVOUS_MEDIATOR = "libquillmar::rendezvous_mediator";
inline constexpr std::string_view LOG_AUDIO_SERVICE = "libquillmar::server::audio_service";

struct OptionsSnapshot {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;

  friend bool operator==(const OptionsSnapshot&, const OptionsSnapshot&) = default;
};

// RENDEZVOUS_RESTART_FLAGS (always raised together) and AUDIO_RESTART_FLAG.
struct RestartFlags {
  std::array<std::atomic<bool>, 2> rendezvous{};
  std::atomic<bool> audio{false};
};

// What the side effects read and call; the process-wide instance uses the
// configuration store and the process-wide TLS choice cache.
struct SideEffectsDeps {
  std::function<std::string(std::string_view)> get_option;
  std::function<std::vector<std::string>()> get_rendezvous_servers;
  std::function<void()> reset_tls_cache;
};

class OptionSideEffects {
 public:
  explicit OptionSideEffects(SideEffectsDeps deps);
  OptionSideEffects(const OptionSideEffects&) = delete;
  OptionSideEffects& operator=(const OptionSideEffects&) = delete;

  OptionsSnapshot options_restart_snapshot();
  void apply_option_side_effects(OptionsSnapshot snapshot);
  // Raises both rendezvous flags and logs "server restart".
  void restart_rendezvous_mediator();
  // With replace false a stored device is kept. An unchanged value changes
  // nothing; a new one is stored, logged and raises the audio flag.
  void set_voice_call_input_device(std::optional<std::string> device, bool replace);
  std::optional<std::string> get_voice_call_input_device();

  RestartFlags& flags() { return flags_; }

 private:
  void restart_audio_service();

  SideEffectsDeps deps_;
  RestartFlags flags_;
  std::mutex voice_call_mutex_;
  std::optional<std::string> voice_call_input_device_;  // VOICE_CALL_INPUT_DEVICE
};

// The process-wide instance and the names over it.
OptionSideEffects& option_side_effects();
inline std::array<std::atomic<bool>, 2>& RENDEZVOUS_RESTART_FLAGS() { return option_side_effects().flags().rendezvous; }
inline std::atomic<bool>& AUDIO_RESTART_FLAG() { return option_side_effects().flags().audio; }

OptionsSnapshot options_restart_snapshot();
void apply_option_side_effects(OptionsSnapshot snapshot);
void restart_rendezvous_mediator();
// Empties the TLS back-end choices and then the accept-invalid choices of
// every host, one map after the other.
void reset_tls_cache();
void set_voice_call_input_device(std::optional<std::string> device, bool replace);
std::optional<std::string> get_voice_call_input_device();

// Holds the snapshot of an options or synchronisation write (and, for an
// options write, the network mode before it) and runs the side effects once
// when released: the network re-test first when a mode is held, then
// apply_option_side_effects. Released by its destructor, so the effects run
// however the handling of the request ends, abandoned handling included.
class OptionsChangeGuard {
 public:
  using Retest = std::function<void(bool previous)>;
  using Apply = std::function<void(OptionsSnapshot)>;

  // A synchronisation write: the process-wide side effects, no network re-test.
  explicit OptionsChangeGuard(OptionsSnapshot snapshot);
  OptionsChangeGuard(OptionsSnapshot snapshot, std::optional<bool> previous_no_socks_no_websocket, Retest retest,
                     Apply apply);
  OptionsChangeGuard(OptionsChangeGuard&& other) noexcept;
  OptionsChangeGuard(const OptionsChangeGuard&) = delete;
  OptionsChangeGuard& operator=(const OptionsChangeGuard&) = delete;
  OptionsChangeGuard& operator=(OptionsChangeGuard&&) = delete;
  ~OptionsChangeGuard();

  // Runs the side effects now (at most once over the guard's life).
  void release();

 private:
  std::optional<OptionsSnapshot> snapshot_;
  std::optional<bool> previous_;
  Retest retest_;
  Apply apply_;
};

}  // namespace libquillmar::server
