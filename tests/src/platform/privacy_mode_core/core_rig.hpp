#pragma once
// A privacy-mode core over fake displays and taps, the manual main queue and
// a clock that follows the queue's fake time; the core's log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libs/platform/fake/fake_display_services.hpp"
#include "libs/platform/fake/fake_event_taps.hpp"
#include "libs/platform/fake/manual_main_queue.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/platform/privacy_mode_core/privacy_mode_core.hpp"
#include "src/platform/privacy_mode_core/system_log_sink.hpp"

namespace privacy_core_test {

namespace pmc = libquillmar::platform::privacy_mode_core;
using sys::fake::FakeDisplayServices;

inline const sys::DisplayUuid UUID_A = FakeDisplayServices::uuid_of(0x20, 0xA1);
inline const sys::DisplayUuid UUID_B = FakeDisplayServices::uuid_of(0x10, 0xB2);
inline const sys::DisplayUuid UUID_C = FakeDisplayServices::uuid_of(0x30, 0xC3);
inline const std::string TEXT_A = sys::uuid_text(UUID_A);
inline const std::string TEXT_B = sys::uuid_text(UUID_B);
inline const std::string TEXT_C = sys::uuid_text(UUID_C);

class CoreRig : public testing::Test {
 protected:
  // The absolute clock in whole ms of the queue's time, from a start in 2023;
  // half a ms on top keeps the conversion back to ms exact.
  static constexpr double START_MS = 700000000000.0;
  double absolute_now() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(queue_.now()).count();
    return (START_MS + static_cast<double>(elapsed) + 0.5) / 1000.0;
  }
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(START_MS) +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(queue_.now()).count());
  }

  pmc::PrivacyModeCore& core() {
    if (!core_) {
      core_ = std::make_unique<pmc::PrivacyModeCore>(pmc::PrivacyModeCore::Services{
          &queue_, displays_, taps_, std::make_shared<pmc::LoggerSystemLog>(std::string(pmc::LOG_TARGET)),
          [this] { return absolute_now(); }});
    }
    return *core_;
  }
  // Displays 1 (UUID_A) and 2 (UUID_B) with 256 samples each.
  void two_displays() {
    displays_->add_display(FakeDisplayServices::make_display(1, UUID_A));
    displays_->add_display(FakeDisplayServices::make_display(2, UUID_B));
  }
  std::vector<std::string> lines() const { return capture_.messages(pmc::LOG_TARGET); }
  void clear_lines() { capture_.clear(); }
  // Moves the fake time on and runs what has come due.
  void advance_ms(int ms) {
    queue_.advance(std::chrono::milliseconds(ms));
    queue_.run_pending();
  }
  // The state is back to off, with nothing of privacy mode left behind.
  void expect_all_off() {
    auto view = core().view();
    EXPECT_FALSE(view.active);
    EXPECT_FALSE(view.has_event_tap);
    EXPECT_TRUE(view.saved_gamma.empty());
    EXPECT_FALSE(taps_->live_tap());
    EXPECT_EQ(displays_->registered_callbacks(), 0u);
  }

  zeb_common::log::Capture capture_;
  sys::fake::ManualMainQueue queue_;
  std::shared_ptr<FakeDisplayServices> displays_ = std::make_shared<FakeDisplayServices>();
  std::shared_ptr<sys::fake::FakeEventTaps> taps_ = std::make_shared<sys::fake::FakeEventTaps>(&queue_);
  std::unique_ptr<pmc::PrivacyModeCore> core_;
};

}  // namespace privacy_core_test
