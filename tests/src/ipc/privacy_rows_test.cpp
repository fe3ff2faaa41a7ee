// The request rows that reach the privacy-mode registry: Close turns the mode
// off in a server process, and an options write naming an implementation
// switches to it before the options are stored. A recording implementation,
// registered in the process-wide creators, shows what the registry was asked.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/zeb_common/src/config/options.hpp"
#include "src/privacy_mode/privacy_mode.hpp"
#include "tests/src/ipc/handler_rig.hpp"

using namespace handler_test;
namespace cfg = zeb_common::config;
namespace d = libquillmar::ipc::data;
namespace pm = libquillmar::privacy_mode;
using ipc::Data;
using testing::ElementsAre;

namespace {

// Held through shared_ptr because the creator stored in the process-wide map keeps a reference,
// and implementations write to it from their destructors, possibly after the test body has dropped
// its own pointer.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Hands out a snapshot taken under the lock, so a matcher never walks the vector while another
  // thread appends to it.
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class RecordingImpl final : public pm::PrivacyModeImpl {
 public:
  RecordingImpl(std::string key, std::shared_ptr<Journal> journal)
      : key_(std::move(key)), journal_(std::move(journal)) {}
  // journal_ is still usable here, since members are destroyed only after the destructor body has
  // run.
  ~RecordingImpl() override { journal_->add("destroyed " + key_); }
  bool capability_flag() override { return false; }
  sys::Result<void> init() override { return {}; }
  void clear() override {}
  sys::Result<bool> turn_on(std::int32_t) override { return true; }
  sys::Result<void> turn_off(std::int32_t conn_id, bool arg) override {
    // The key-release flag is sampled at the moment of the call, which lets one event string prove
    // that the keys were released before the mode was turned off.
    journal_->add(fmt::format("turn_off {} {} keys released: {}", conn_id, arg, ipc::KEY_RELEASE_AT_EXIT_DONE()));
    return {};
  }
  std::int32_t owner_conn_id() override { return 0; }
  std::string impl_key() override { return key_; }
  sys::Result<bool> check_turn_on(std::int32_t) override { return false; }
  sys::Result<void> check_turn_off(std::int32_t) override { return {}; }

 private:
  std::string key_;
  std::shared_ptr<Journal> journal_;
};

// Makes `key` create a recording implementation in this process.
void register_recording(const std::string& key, const std::shared_ptr<Journal>& journal) {
  auto& all = pm::PRIVACY_MODE_CREATORS();
  std::lock_guard lock(all.mutex);
  // Assignment replaces an existing creator with the same key, the default one included, and the
  // entry stays registered after the test.
  all.creators[key] = [journal](std::string_view k) -> std::unique_ptr<pm::PrivacyModeImpl> {
    // Reading the options inside the creator exposes the order of work: "false" means that the
    // switch ran before the new options were stored.
    bool stored = cfg::get_options().contains("privacy-mode-impl-key");
    journal->add(fmt::format("created {} while the options hold the key: {}", k, stored));
    return std::make_unique<RecordingImpl>(std::string(k), journal);
  };
}

// The lock covers only the lookup. The registry keeps ownership, so the pointer is good only until
// the next switch replaces the implementation.
pm::PrivacyModeImpl* current_impl() {
  auto& current = pm::CURRENT_PRIVACY_MODE();
  std::lock_guard lock(current.mutex);
  return current.impl.get();
}

// A map inside Options makes the request a write, even if the map is empty; Options without one is
// the query form.
Data options_write(std::map<std::string, std::string> options) { return Data(d::Options{std::move(options)}); }

using PrivacyRows = HandlerRig;

TEST_F(PrivacyRows, CloseInAServerProcessTurnsOffAfterReleasingHeldKeys) {
  auto journal = std::make_shared<Journal>();
  register_recording("test_recording", journal);
  // Makes the recording implementation current beforehand, so its "created" event comes from this
  // call and not from Close.
  pm::switch_privacy_mode_impl("test_recording");
  hooks_.is_server_process = [] { return true; };

  EXPECT_TRUE(handle(Data(d::Close{})).empty());
  // The second event reads as connection id 0, flag true, and keys already released when turn_off
  // ran.
  EXPECT_THAT(journal->copy(), ElementsAre("created test_recording while the options hold the key: false",
                                           "turn_off 0 true keys released: true"));
  EXPECT_EQ(rec_.exits, std::vector<int>{-1});
}

// Same setup as the previous test but without overriding is_server_process. The exit with -1 still
// happens; only the turn_off event is missing.
TEST_F(PrivacyRows, CloseElsewhereLeavesPrivacyModeAlone) {
  auto journal = std::make_shared<Journal>();
  register_recording("test_recording", journal);
  pm::switch_privacy_mode_impl("test_recording");

  EXPECT_TRUE(handle(Data(d::Close{})).empty());
  EXPECT_THAT(journal->copy(), ElementsAre("created test_recording while the options hold the key: false"));
  EXPECT_EQ(rec_.exits, std::vector<int>{-1});
}

// Nothing is switched to first, so handling Close has to create the implementation itself. The
// creator is registered under the default key before that, and a default implementation already
// alive in the process would leave the "created" event out.
TEST_F(PrivacyRows, CloseBeforeAnyImplementationExistsMakesTheDefaultOne) {
  auto journal = std::make_shared<Journal>();
  register_recording(std::string(pm::DEFAULT_PRIVACY_MODE_IMPL), journal);
  hooks_.is_server_process = [] { return true; };

  EXPECT_TRUE(handle(Data(d::Close{})).empty());
  EXPECT_THAT(journal->copy(), ElementsAre("created privacy_mode_impl_macos while the options hold the key: false",
                                           "turn_off 0 true keys released: true"));
}

TEST_F(PrivacyRows, OptionsWriteSwitchesTheImplementationBeforeStoringTheOptions) {
  auto journal = std::make_shared<Journal>();
  register_recording("test_recording", journal);
  // No switch has happened yet, so the registry must supply the default by itself; a null pointer
  // would crash here.
  ASSERT_EQ(current_impl()->impl_key(), pm::DEFAULT_PRIVACY_MODE_IMPL);

  EXPECT_EQ(handle(options_write({{"privacy-mode-impl-key", "test_recording"}, {"x", "1"}})),
            std::vector<Data>{Data(d::Options{})});
  // The write carried the key, yet the creator did not see it in the options: switch first, store
  // second. The checks below show that both took effect.
  EXPECT_THAT(journal->copy(), ElementsAre("created test_recording while the options hold the key: false"));
  EXPECT_EQ(current_impl()->impl_key(), "test_recording");
  EXPECT_EQ(cfg::get_options().at("privacy-mode-impl-key"), "test_recording");

  // The same key again, an unknown one, or none: the implementation stays.
  for (auto options : std::vector<std::map<std::string, std::string>>{
           {{"privacy-mode-impl-key", "test_recording"}}, {{"privacy-mode-impl-key", "nobody"}}, {{"y", "2"}}}) {
    handle(options_write(options));
  }
  // Still the single "created" event: a rebuild would have added another, and dropping the
  // implementation would have added a "destroyed" one.
  EXPECT_EQ(journal->copy().size(), 1u);
  EXPECT_EQ(current_impl()->impl_key(), "test_recording");
  // The last write held only "y", and a write replaces the whole map, so the key is gone from the
  // options while the implementation it chose stays.
  EXPECT_FALSE(cfg::get_options().contains("privacy-mode-impl-key"));

  // Back to the macOS one: the recording one goes.
  handle(options_write({{"privacy-mode-impl-key", std::string(pm::DEFAULT_PRIVACY_MODE_IMPL)}}));
  EXPECT_EQ(current_impl()->impl_key(), pm::DEFAULT_PRIVACY_MODE_IMPL);
  // Switching away releases the registry's ownership, which runs the recording destructor before
  // the write has finished.
  EXPECT_EQ(journal->copy().back(), "destroyed test_recording");
}

TEST_F(PrivacyRows, OptionsWriteNamingTheCurrentImplementationKeepsIt) {
  pm::PrivacyModeImpl* before = current_impl();
  ASSERT_TRUE(before);
  handle(options_write({{"privacy-mode-impl-key", "privacy_mode_impl_macos"}}));
  // Compares addresses, not keys, because a freshly built implementation would report the same
  // key.
  EXPECT_EQ(current_impl(), before);
}

TEST_F(PrivacyRows, CachedOptionsAreTheSnapshotOfTheirFirstUse) {
  // Must come before the first cached read in the process, since that read fixes the snapshot.
  cfg::set_options({{"privacy-mode-impl-key", "first"}});
  EXPECT_EQ(pm::read_cached_option("privacy-mode-impl-key"), "first");
  // A missing key reads as an empty string, not as an error.
  EXPECT_EQ(pm::read_cached_option("absent"), "");
  cfg::set_options({{"privacy-mode-impl-key", "second"}});
  EXPECT_EQ(pm::read_cached_option("privacy-mode-impl-key"), "first");
}

}  // namespace
