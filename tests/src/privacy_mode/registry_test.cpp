// The privacy-mode registry and its macOS implementation over a real core on
// fake displays and taps: who owns the mode, the implementation key, and the
// registry agreeing with the core after the core went off by itself.
#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/platform/fake/fake_display_services.hpp"
#include "libs/platform/fake/fake_event_taps.hpp"
#include "libs/platform/fake/manual_main_queue.hpp"
#include "src/platform/privacy_mode_core/system_log_sink.hpp"
#include "src/privacy_mode/privacy_mode.hpp"

namespace {

namespace pm = libquillmar::privacy_mode;
namespace pmc = libquillmar::platform::privacy_mode_core;
using sys::fake::FakeDisplayServices;

class Registry : public testing::Test {
 protected:
  Registry() {
    displays_->add_display(FakeDisplayServices::make_display(1, FakeDisplayServices::uuid_of(1)));
    core_ = std::make_unique<pmc::PrivacyModeCore>(pmc::PrivacyModeCore::Services{
        &queue_, displays_, taps_, std::make_shared<pmc::LoggerSystemLog>(std::string(pmc::LOG_TARGET)),
        [] { return 700000000.0; }});
  }

  // Creators of the macOS implementation over this core; `extra` keys make one too.
  std::unique_ptr<pm::PrivacyModeRegistry> make_registry(std::vector<std::string> extra = {}) {
    return std::make_unique<pm::PrivacyModeRegistry>(
        [this, extra] {
          auto made = std::make_unique<pm::PrivacyModeCreators>();
          made->creators.emplace(std::string(pm::DEFAULT_PRIVACY_MODE_IMPL), creator());
          for (const auto& key : extra) made->creators.emplace(key, creator());
          return made;
        },
        [this](std::string_view key) {
          auto it = options_.find(std::string(key));
          return it == options_.end() ? std::string() : it->second;
        });
  }
  pm::PrivacyModeCreator creator() {
    return [this](std::string_view key) {
      created_.push_back({std::string(key), core_->is_active()});
      return pm::create_mac_privacy_mode_impl(key, *core_);
    };
  }
  pm::PrivacyModeImpl& current(pm::PrivacyModeRegistry& registry) {
    auto& c = registry.current();
    std::lock_guard lock(c.mutex);
    return *c.impl;
  }
  static std::string error_of(const sys::Result<void>& r) { return r ? std::string() : r.error().text(); }
  template <class T>
  static std::string error_of(const sys::Result<T>& r) {
    return r ? std::string() : r.error().text();
  }

  struct Created {
    std::string key;
    bool core_was_active;  // when the creator ran
  };

  sys::fake::ManualMainQueue queue_;
  std::shared_ptr<FakeDisplayServices> displays_ = std::make_shared<FakeDisplayServices>();
  std::shared_ptr<sys::fake::FakeEventTaps> taps_ = std::make_shared<sys::fake::FakeEventTaps>(&queue_);
  std::unique_ptr<pmc::PrivacyModeCore> core_;
  std::map<std::string, std::string> options_;
  std::vector<Created> created_;
};

TEST_F(Registry, OwnerAloneMaySwitchOffAndConnectionZeroAlways) {
  auto registry = make_registry();
  auto& impl = current(*registry);

  ASSERT_EQ(impl.turn_on(5), sys::Result<bool>(true));
  EXPECT_EQ(impl.owner_conn_id(), 5);
  EXPECT_TRUE(core_->is_active());
  EXPECT_TRUE(displays_->blacked_out(1));

  // Again for the owner: true, nothing touched.
  displays_->clear_calls();
  EXPECT_EQ(impl.turn_on(5), sys::Result<bool>(true));
  EXPECT_TRUE(displays_->calls().empty());
  EXPECT_EQ(impl.check_turn_on(5), sys::Result<bool>(true));

  EXPECT_EQ(error_of(impl.turn_on(7)), pm::ERROR_OCCUPIED);
  EXPECT_EQ(error_of(impl.check_turn_on(7)), pm::ERROR_OCCUPIED);
  EXPECT_EQ(error_of(impl.turn_off(7, false)), pm::ERROR_NOT_OWNER);
  EXPECT_EQ(error_of(impl.check_turn_off(7)), pm::ERROR_NOT_OWNER);
  EXPECT_TRUE(impl.check_turn_off(5));
  EXPECT_TRUE(impl.check_turn_off(0));
  EXPECT_TRUE(core_->is_active());
  EXPECT_EQ(impl.owner_conn_id(), 5);

  // Close: connection 0, whoever owns it.
  auto outcome = registry->turn_off_current_privacy_mode(0, true);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(impl.owner_conn_id(), 0);
  EXPECT_FALSE(core_->is_active());
  EXPECT_TRUE(displays_->shows_system_tables(1));

  // Without an owner anyone may switch off, and turning on is free again.
  EXPECT_TRUE(impl.turn_off(7, false));
  EXPECT_EQ(impl.check_turn_on(7), sys::Result<bool>(false));
  EXPECT_EQ(impl.turn_on(7), sys::Result<bool>(true));
  EXPECT_EQ(impl.owner_conn_id(), 7);
}

TEST_F(Registry, FailedSwitchOnKeepsNoOwnerAndCanBeRetried) {
  auto registry = make_registry();
  auto& impl = current(*registry);
  taps_->refuse_tap = true;
  EXPECT_EQ(error_of(impl.turn_on(5)), pm::ERROR_TURN_ON);
  EXPECT_EQ(impl.owner_conn_id(), 0);
  taps_->refuse_tap = false;
  EXPECT_EQ(impl.turn_on(5), sys::Result<bool>(true));
  EXPECT_EQ(impl.owner_conn_id(), 5);
}

TEST_F(Registry, FailedSwitchOffIsReported) {
  auto registry = make_registry();
  auto& impl = current(*registry);
  ASSERT_TRUE(impl.turn_on(5));
  displays_->with_display(1, [](auto& d) { d.set_error = sys::DISPLAY_ERROR_FAILURE; });
  EXPECT_EQ(error_of(impl.turn_off(5, false)), pm::ERROR_TURN_OFF);
  // The core is off all the same (the system's own colours are back), so
  // nobody owns the mode any more.
  EXPECT_FALSE(core_->is_active());
  EXPECT_EQ(impl.owner_conn_id(), 0);
}

TEST_F(Registry, ConnectionZeroTurningOnReallySwitchesOn) {
  auto registry = make_registry();
  auto& impl = current(*registry);
  EXPECT_EQ(impl.turn_on(0), sys::Result<bool>(true));
  EXPECT_TRUE(core_->is_active());
  EXPECT_EQ(impl.owner_conn_id(), 0);
}

TEST_F(Registry, TheCoreGoingOffByItselfFreesTheOwner) {
  auto registry = make_registry();
  auto& impl = current(*registry);
  ASSERT_TRUE(impl.turn_on(5));
  // A display arrives that cannot be blacked out: the core ends privacy mode.
  displays_->add_display(FakeDisplayServices::make_display(2, std::nullopt));
  displays_->reconfigure(2, sys::DISPLAY_ADDED);
  queue_.run_pending();
  ASSERT_FALSE(core_->is_active());

  EXPECT_EQ(impl.owner_conn_id(), 0);
  EXPECT_EQ(impl.check_turn_on(7), sys::Result<bool>(false));
  // The former owner's turn_on switches on again rather than answering "on".
  displays_->remove_display(2);
  EXPECT_EQ(impl.turn_on(5), sys::Result<bool>(true));
  EXPECT_TRUE(core_->is_active());
  EXPECT_TRUE(displays_->blacked_out(1));

  // And after another shutdown, a different connection is not locked out.
  displays_->add_display(FakeDisplayServices::make_display(2, std::nullopt));
  displays_->reconfigure(2, sys::DISPLAY_ADDED);
  queue_.run_pending();
  displays_->remove_display(2);
  EXPECT_EQ(impl.turn_on(7), sys::Result<bool>(true));
  EXPECT_EQ(impl.owner_conn_id(), 7);
}

TEST_F(Registry, ClearAndDestroySwitchOffWhoeverOwnsIt) {
  auto registry = make_registry();
  auto& impl = current(*registry);
  EXPECT_FALSE(impl.capability_flag());
  EXPECT_TRUE(impl.init());
  ASSERT_TRUE(impl.turn_on(5));
  impl.clear();
  EXPECT_FALSE(core_->is_active());
  EXPECT_EQ(impl.owner_conn_id(), 0);

  auto own = pm::create_mac_privacy_mode_impl("privacy_mode_impl_macos", *core_);
  ASSERT_TRUE(own->turn_on(9));
  own.reset();
  EXPECT_FALSE(core_->is_active());
  EXPECT_TRUE(displays_->shows_system_tables(1));
}

TEST_F(Registry, AnyOptionValueButTheMacKeySelectsTheDefault) {
  for (const char* value :
       {"", "privacy_mode_impl_macos", "privacy_mode_impl_macOS", "other", " privacy_mode_impl_macos"}) {
    SCOPED_TRACE(value);
    options_.clear();
    if (*value) options_["privacy-mode-impl-key"] = value;
    auto registry = make_registry({"other"});
    EXPECT_EQ(current(*registry).impl_key(), pm::DEFAULT_PRIVACY_MODE_IMPL);
  }
}

TEST_F(Registry, CloseBeforeFirstUseMakesTheImplementationAndSwitchesOff) {
  auto registry = make_registry();
  EXPECT_TRUE(created_.empty());
  auto outcome = registry->turn_off_current_privacy_mode(0, true);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_EQ(created_[0].key, pm::DEFAULT_PRIVACY_MODE_IMPL);
}

TEST_F(Registry, WithoutAnImplementationNothingIsFound) {
  pm::PrivacyModeRegistry registry([] { return std::make_unique<pm::PrivacyModeCreators>(); },
                                   [](std::string_view) { return std::string(); });
  EXPECT_FALSE(registry.turn_off_current_privacy_mode(0, true));
  registry.switch_privacy_mode_impl("privacy_mode_impl_macos");
  std::lock_guard lock(registry.current().mutex);
  EXPECT_FALSE(registry.current().impl);
}

TEST_F(Registry, SwitchingTheKey) {
  auto registry = make_registry({"other_impl"});
  auto& first = current(*registry);
  ASSERT_TRUE(first.turn_on(5));
  ASSERT_EQ(created_.size(), 1u);

  // The key in use, or one without a creator: nothing changes.
  for (const char* key : {"privacy_mode_impl_macos", "unknown", ""}) {
    registry->switch_privacy_mode_impl(key);
    EXPECT_EQ(&current(*registry), &first);
    EXPECT_EQ(first.owner_conn_id(), 5);
    EXPECT_TRUE(core_->is_active());
  }
  EXPECT_EQ(created_.size(), 1u);

  // Another registered key: made first (privacy mode still on), then the old
  // one goes and takes privacy mode and its owner with it.
  registry->switch_privacy_mode_impl("other_impl");
  ASSERT_EQ(created_.size(), 2u);
  EXPECT_EQ(created_[1].key, "other_impl");
  EXPECT_TRUE(created_[1].core_was_active);
  auto& second = current(*registry);
  EXPECT_EQ(second.impl_key(), "other_impl");
  EXPECT_EQ(second.owner_conn_id(), 0);
  EXPECT_FALSE(core_->is_active());
  EXPECT_TRUE(displays_->shows_system_tables(1));
}

}  // namespace
