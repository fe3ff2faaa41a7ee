/*
 * Keeps one connection's claim on privacy mode and turns its requests into switches of the core.
 * The registry builds the creators and the current implementation on first use, then does its
 * switch-offs and replacements under CurrentPrivacyMode::mutex. MacPrivacyModeImpl has no lock of
 * its own, so code that reaches it through current() must hold that mutex too. The core can go off
 * by itself, so ownership decisions first compare the recorded owner with the core's state.
 */
#include "src/privacy_mode/privacy_mode.hpp"

#include <map>
#include <utility>

#include "src/server/connection.hpp"

namespace libquillmar::privacy_mode {

namespace core = libquillmar::platform::privacy_mode_core;

// Leaves the core untouched, so a new implementation can be made while the old one still has
// privacy mode on. The core must outlive this object, because the destructor calls it.
MacPrivacyModeImpl::MacPrivacyModeImpl(std::string impl_key, core::PrivacyModeCore& core)
    : impl_key_(std::move(impl_key)), core_(core) {}

MacPrivacyModeImpl::~MacPrivacyModeImpl() {
  (void)core_.set_privacy_mode(false);
  owner_conn_id_ = 0;
}

// Without this, the id left behind by a core that went off would make check_turn_on report the
// mode as occupied.
void MacPrivacyModeImpl::forget_owner_if_core_off() {
  if (owner_conn_id_ != 0 && !core_.is_active()) owner_conn_id_ = 0;
}

// With owner 7, caller 8 gives true while 7 and 0 give false; with no owner every caller gives
// false.
bool MacPrivacyModeImpl::someone_else_owns(std::int32_t conn_id) const {
  return conn_id != owner_conn_id_ && conn_id != 0 && owner_conn_id_ != 0;
}

void MacPrivacyModeImpl::clear() {
  (void)core_.set_privacy_mode(false);
  owner_conn_id_ = 0;
}

sys::Result<bool> MacPrivacyModeImpl::turn_on(std::int32_t conn_id) {
  // Read once, so that forgetting the owner and the already-on test below rest on the same answer.
  bool active = core_.is_active();
  if (!active) owner_conn_id_ = 0;
  // Already on for this caller; a core that went off is switched on again.
  if (conn_id == owner_conn_id_ && active) return true;
  if (owner_conn_id_ != 0) return sys::fail(std::string(ERROR_OCCUPIED));
  if (!core_.set_privacy_mode(true)) return sys::fail(std::string(ERROR_TURN_ON));
  // Recorded only after the core succeeded, so a failed switch-on leaves no owner to block the
  // next caller.
  owner_conn_id_ = conn_id;
  return true;
}

sys::Result<void> MacPrivacyModeImpl::turn_off(std::int32_t conn_id, bool) {
  forget_owner_if_core_off();
  if (someone_else_owns(conn_id)) return sys::fail(std::string(ERROR_NOT_OWNER));
  // A failure keeps the owner on record; a later call drops it through forget_owner_if_core_off if
  // the core is off by then.
  if (!core_.set_privacy_mode(false)) return sys::fail(std::string(ERROR_TURN_OFF));
  owner_conn_id_ = 0;
  return {};
}

std::int32_t MacPrivacyModeImpl::owner_conn_id() {
  forget_owner_if_core_off();
  return owner_conn_id_;
}

// Changes nothing in the core. For a non-zero caller, true means it holds the mode already and
// false that the mode is free to take.
sys::Result<bool> MacPrivacyModeImpl::check_turn_on(std::int32_t conn_id) {
  forget_owner_if_core_off();
  if (conn_id == owner_conn_id_) return true;
  if (owner_conn_id_ != 0) return sys::fail(std::string(ERROR_OCCUPIED));
  return false;
}

sys::Result<void> MacPrivacyModeImpl::check_turn_off(std::int32_t conn_id) {
  forget_owner_if_core_off();
  if (someone_else_owns(conn_id)) return sys::fail(std::string(ERROR_NOT_OWNER));
  return {};
}

std::unique_ptr<PrivacyModeImpl> create_mac_privacy_mode_impl(std::string_view key) {
  return create_mac_privacy_mode_impl(key, core::privacy_mode_core());
}

std::unique_ptr<PrivacyModeImpl> create_mac_privacy_mode_impl(std::string_view key, core::PrivacyModeCore& core) {
  return std::make_unique<MacPrivacyModeImpl>(std::string(key), core);
}

// An empty or unknown value comes out as the default, the key init_privacy_mode_creators
// registers.
std::string chosen_impl_key(std::string_view option_value) {
  return option_value == DEFAULT_PRIVACY_MODE_IMPL ? std::string(option_value) : std::string(DEFAULT_PRIVACY_MODE_IMPL);
}

PrivacyModeRegistry::PrivacyModeRegistry(InitCreators init_creators, ReadOption read_option)
    : init_creators_(std::move(init_creators)), read_option_(std::move(read_option)) {}

PrivacyModeCreators& PrivacyModeRegistry::creators() {
  std::call_once(creators_once_, [this] { creators_ = init_creators_(); });
  return *creators_;
}

CurrentPrivacyMode& PrivacyModeRegistry::current() {
  // This runs creators() under its own once_flag. current_ is set last, so if making the
  // implementation throws, nothing half-built is kept and the next call tries again.
  std::call_once(current_once_, [this] {
    auto made = std::make_unique<CurrentPrivacyMode>();
    made->impl = init_current_privacy_mode(creators(), read_option_);
    current_ = std::move(made);
  });
  return *current_;
}

void PrivacyModeRegistry::switch_privacy_mode_impl(std::string_view key) {
  // Must come before the locks: the first call takes the creators' mutex in
  // init_current_privacy_mode, which would deadlock if this thread held it already.
  CurrentPrivacyMode& current_mode = current();
  std::unique_lock current_lock(current_mode.mutex);
  // Naming the current key again keeps the running mode and its owner.
  if (current_mode.impl && current_mode.impl->impl_key() == key) return;
  PrivacyModeCreators& all = creators();
  std::unique_lock creators_lock(all.mutex);
  auto it = all.creators.find(std::string(key));
  if (it == all.creators.end()) return;
  // Made before the old one is dropped, so a creator that throws leaves the current implementation
  // in place.
  auto fresh = it->second(key);
  // The old implementation switches privacy mode off as it goes.
  current_mode.impl.reset();
  current_mode.impl = std::move(fresh);
  current_lock.unlock();
}

std::optional<sys::Result<void>> PrivacyModeRegistry::turn_off_current_privacy_mode(std::int32_t conn_id, bool arg) {
  CurrentPrivacyMode& current_mode = current();
  std::lock_guard lock(current_mode.mutex);
  // No value means there was nothing to ask, unlike a failed Result, which means the switch-off
  // was refused or did not work.
  if (!current_mode.impl) return std::nullopt;
  return current_mode.impl->turn_off(conn_id, arg);
}

std::unique_ptr<PrivacyModeCreators> init_privacy_mode_creators() {
  auto made = std::make_unique<PrivacyModeCreators>();
  made->creators.emplace(std::string(DEFAULT_PRIVACY_MODE_IMPL),
                         [](std::string_view key) { return create_mac_privacy_mode_impl(key); });
  return made;
}

std::unique_ptr<PrivacyModeImpl> init_current_privacy_mode(PrivacyModeCreators& creators,
                                                           const PrivacyModeRegistry::ReadOption& read_option) {
  std::string key = chosen_impl_key(read_option(PRIVACY_MODE_IMPL_KEY_OPTION));
  std::lock_guard lock(creators.mutex);
  auto it = creators.creators.find(key);
  if (it == creators.creators.end()) return nullptr;
  return it->second(key);
}

std::string read_cached_option(std::string_view key) {
  return libquillmar::server::UI_OPTIONS_CACHE().with([&](const std::map<std::string, std::string>& options) {
    auto it = options.find(std::string(key));
    // Returns a copy of the text, so no reference into the map is used after the guard is
    // released.
    return it == options.end() ? std::string() : it->second;
  });
}

PrivacyModeRegistry& process_privacy_modes() {
  static auto* registry = new PrivacyModeRegistry(&init_privacy_mode_creators, &read_cached_option);
  return *registry;
}

// Both hand out the shared value unlocked; the caller takes the mutex inside it.
PrivacyModeCreators& PRIVACY_MODE_CREATORS() { return process_privacy_modes().creators(); }
CurrentPrivacyMode& CURRENT_PRIVACY_MODE() { return process_privacy_modes().current(); }

void switch_privacy_mode_impl(std::string_view key) { process_privacy_modes().switch_privacy_mode_impl(key); }

std::optional<sys::Result<void>> turn_off_current_privacy_mode(std::int32_t conn_id, bool arg) {
  return process_privacy_modes().turn_off_current_privacy_mode(conn_id, arg);
}

}  // namespace libquillmar::privacy_mode
