#pragma once
// The privacy-mode registry: one implementation per process, made by the
// creator registered for the implementation key the options name, and which
// connection owns the mode. The request handler turns the mode off through it
// (Close) and switches the implementation (an options write carrying
// "privacy-mode-impl-key").
//
// Lock order: CURRENT_PRIVACY_MODE, then PRIVACY_MODE_CREATORS, then the
// core's state mutex. Calls into the core wait for the main queue while the
// current implementation's lock is held; nothing on the main queue takes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/platform/error.hpp"
#include "src/platform/privacy_mode_core/privacy_mode_core.hpp"

namespace libquillmar::privacy_mode {

inline constexpr std::string_view DEFAULT_PRIVACY_MODE_IMPL = "privacy_mode_impl_macos";
inline constexpr std::string_view PRIVACY_MODE_IMPL_KEY_OPTION = "privacy-mode-impl-key";

inline constexpr std::string_view ERROR_OCCUPIED = "Privacy occupied by another one.";
inline constexpr std::string_view ERROR_TURN_ON = "Failed to turn on privacy mode";
inline constexpr std::string_view ERROR_NOT_OWNER = "Failed to turn off privacy mode that belongs to someone else.";
inline constexpr std::string_view ERROR_TURN_OFF = "Failed to turn off privacy mode";

// One privacy-mode implementation. Destroying it is its first operation.
class PrivacyModeImpl {
 public:
  virtual ~PrivacyModeImpl() = default;
  virtual bool capability_flag() = 0;
  virtual sys::Result<void> init() = 0;
  // Off whoever owns it; no owner afterwards.
  virtual void clear() = 0;
  virtual sys::Result<bool> turn_on(std::int32_t conn_id) = 0;
  virtual sys::Result<void> turn_off(std::int32_t conn_id, bool arg) = 0;
  virtual std::int32_t owner_conn_id() = 0;
  virtual std::string impl_key() = 0;
  virtual sys::Result<bool> check_turn_on(std::int32_t conn_id) = 0;
  virtual sys::Result<void> check_turn_off(std::int32_t conn_id) = 0;
};

// The macOS implementation: every switch goes through the core. Connection
// id 0 stands for no owner, and as a caller for the administrator, who may
// always switch off.
class MacPrivacyModeImpl final : public PrivacyModeImpl {
 public:
  MacPrivacyModeImpl(std::string impl_key, platform::privacy_mode_core::PrivacyModeCore& core);
  // drop_mac_privacy_mode_impl: off, no owner.
  ~MacPrivacyModeImpl() override;

  bool capability_flag() override { return false; }
  sys::Result<void> init() override { return {}; }
  void clear() override;
  sys::Result<bool> turn_on(std::int32_t conn_id) override;
  // The second argument is not looked at.
  sys::Result<void> turn_off(std::int32_t conn_id, bool arg) override;
  std::int32_t owner_conn_id() override;
  std::string impl_key() override { return impl_key_; }
  sys::Result<bool> check_turn_on(std::int32_t conn_id) override;
  sys::Result<void> check_turn_off(std::int32_t conn_id) override;

 private:
  // Forgets the owner once the core went off by itself (a deferred shutdown).
  void forget_owner_if_core_off();
  bool someone_else_owns(std::int32_t conn_id) const;

  std::string impl_key_;
  std::int32_t owner_conn_id_ = 0;
  platform::privacy_mode_core::PrivacyModeCore& core_;
};

// A MacPrivacyModeImpl over the process-wide core, or over the given one.
std::unique_ptr<PrivacyModeImpl> create_mac_privacy_mode_impl(std::string_view key);
std::unique_ptr<PrivacyModeImpl> create_mac_privacy_mode_impl(std::string_view key,
                                                              platform::privacy_mode_core::PrivacyModeCore& core);

using PrivacyModeCreator = std::function<std::unique_ptr<PrivacyModeImpl>(std::string_view key)>;

struct PrivacyModeCreators {
  std::mutex mutex;
  std::unordered_map<std::string, PrivacyModeCreator> creators;
};

struct CurrentPrivacyMode {
  std::mutex mutex;
  std::unique_ptr<PrivacyModeImpl> impl;  // none when no creator matched
};

// The key the options name, or the default when they name any other.
std::string chosen_impl_key(std::string_view option_value);

// The registry over its creators and an option reader. Both shared values
// are made on first use. The process-wide one is process_privacy_modes().
class PrivacyModeRegistry {
 public:
  using InitCreators = std::function<std::unique_ptr<PrivacyModeCreators>()>;
  using ReadOption = std::function<std::string(std::string_view key)>;
  PrivacyModeRegistry(InitCreators init_creators, ReadOption read_option);
  PrivacyModeRegistry(const PrivacyModeRegistry&) = delete;
  PrivacyModeRegistry& operator=(const PrivacyModeRegistry&) = delete;

  PrivacyModeCreators& creators();
  CurrentPrivacyMode& current();

  // Replaces the current implementation by a new one of `key`: nothing
  // changes when it is current already or has no creator.
  void switch_privacy_mode_impl(std::string_view key);
  // The current implementation's turn_off result; none without an
  // implementation.
  std::optional<sys::Result<void>> turn_off_current_privacy_mode(std::int32_t conn_id, bool arg);

 private:
  InitCreators init_creators_;
  ReadOption read_option_;
  std::once_flag creators_once_;
  std::once_flag current_once_;
  std::unique_ptr<PrivacyModeCreators> creators_;
  std::unique_ptr<CurrentPrivacyMode> current_;
};

// The creators of this build: "privacy_mode_impl_macos" only.
std::unique_ptr<PrivacyModeCreators> init_privacy_mode_creators();
// The implementation for the option "privacy-mode-impl-key" (default when
// unset or unknown); takes the creators' lock.
std::unique_ptr<PrivacyModeImpl> init_current_privacy_mode(PrivacyModeCreators& creators,
                                                           const PrivacyModeRegistry::ReadOption& read_option);
// The value of `key` in UI_OPTIONS_CACHE; empty when absent.
std::string read_cached_option(std::string_view key);

// The process-wide registry over init_privacy_mode_creators and
// read_cached_option, made on first use and never destroyed.
PrivacyModeRegistry& process_privacy_modes();
PrivacyModeCreators& PRIVACY_MODE_CREATORS();
CurrentPrivacyMode& CURRENT_PRIVACY_MODE();

void switch_privacy_mode_impl(std::string_view key);
std::optional<sys::Result<void>> turn_off_current_privacy_mode(std::int32_t conn_id, bool arg);

}  // namespace libquillmar::privacy_mode
