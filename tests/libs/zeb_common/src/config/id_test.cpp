// Host id generation from the host name or a hardware address, and the id
// and key-confirmation accessors.
#include <gtest/gtest.h>

#include <thread>

#include "libs/platform/fake/fake_host_info.hpp"
#include "libs/zeb_common/src/config/id.hpp"
#include "tests/support/memory_settings_files.hpp"

using namespace records_test;
using sys::MacAddress;
using sys::fake::FakeHostInfo;
namespace cfg = zeb_common::config;

// The last four bytes, read high byte first and masked to 29 bits, form the id: 20 00 01 02 loses
// its top set bit and gives 0x102 = 258, and four ff bytes give 2^29 - 1 = 536870911. An address
// is skipped only if all six bytes are zero, so 1, 2, 0, 0, 0, 0 still yields "0".
TEST(MacAutoId, FirstNonZeroAddress) {
  struct Case {
    const char* name;
    std::vector<MacAddress> addresses;
    std::optional<std::string> id;
  } cases[] = {
      {"masked high byte, first two bytes unused", {{0xaa, 0xbb, 0x20, 0x00, 0x01, 0x02}}, "258"},
      {"largest id", {{0x12, 0x34, 0xff, 0xff, 0xff, 0xff}}, "536870911"},
      {"zero address skipped", {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 7}}, "7"},
      {"only the first two bytes set", {{1, 2, 0, 0, 0, 0}}, "0"},
      {"order of the list decides", {{0, 0, 0, 0, 0, 9}, {0, 0, 0, 0, 0, 8}}, "9"},
      {"only zero addresses", {{0, 0, 0, 0, 0, 0}}, std::nullopt},
      {"no interfaces", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostInfo host;
    host.addresses = c.addresses;
    zeb_common::log::Capture capture;
    EXPECT_EQ(cfg::mac_auto_id(host), c.id);
    if (c.id) {
      EXPECT_TRUE(capture.contains("Generated id " + *c.id));
    }
  }
  FakeHostInfo failing;
  failing.addresses = {{0, 0, 0, 0, 0, 1}};
  // The list holds a usable address, but a failed lookup gives no id.
  failing.address_failures = 1;
  EXPECT_EQ(cfg::mac_auto_id(failing), std::nullopt);
}

TEST(AutoId, HostNameOnlyForExactlyY) {
  struct Case {
    const char* name;
    std::optional<std::string> allow;
    std::string host;
    int host_failures;
    std::string id;
    std::optional<std::string> warned;
  } cases[] = {
      {"Y with spaces", "Y", "My Mac", 0, "My-Mac", {}},
      {"Y keeps other characters", "Y", " a.b_c ", 0, "-a.b_c-", {}},
      {"lower-case y", "y", "My Mac", 0, "7", {}},
      {"absent switch", std::nullopt, "My Mac", 0, "7", {}},
      {"YES", "YES", "My Mac", 0, "7", {}},
      {"host name fails", "Y", "My Mac", 1, "7",
       "Failed to get hostname, \"host name unavailable\", fallback to auto id"},
      {"host name not UTF-8", "Y", "bad\xff", 0, "7",
       "Failed to get hostname, \"Hostname not valid UTF-8\", fallback to auto id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostInfo host;
    host.host = c.host;
    host.host_failures = c.host_failures;
    // Fixes the fallback id, so "7" in a row means the host name was not used.
    host.addresses = {{0, 0, 0, 0, 0, 7}};
    zeb_common::log::Capture capture;
    EXPECT_EQ(cfg::auto_id(host, c.allow), c.id);
    // Without an exact "Y" the host name is not even asked for. An absent switch compares unequal
    // to "Y".
    EXPECT_EQ(host.host_calls(), c.allow == "Y" ? 1 : 0);
    if (c.warned) {
      EXPECT_EQ(lines(capture, "zeb_common::config").front(), *c.warned);
    }
  }
}

TEST(HostId, GetIdGeneratesOnlyWhenEmpty) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("111");
  auto& store = rig.make();
  EXPECT_EQ(cfg::get_id(store), "111");
  EXPECT_EQ(rig.id_calls, 0);

  // A record emptied by a pushed Config: one attempt, then the fallbacks.
  Rig emptied;
  emptied.files->config.enc_id = emptied.seal("1");
  // Results for successive generator calls: the first gives nothing, so mac_id "7" steps in; the
  // second, after the record is emptied again, gives "222".
  emptied.ids = {std::nullopt, std::string("222")};
  emptied.mac_id = "7";
  auto& empty = emptied.make();
  cfg::Config pushed = empty.get_config();
  pushed.id.clear();
  empty.set_config(pushed);
  EXPECT_EQ(cfg::get_id(empty), "7");
  EXPECT_EQ(emptied.id_calls, 1);
  // The fallback id is also stored in sealed form, not just returned.
  EXPECT_EQ(emptied.open(emptied.files->file_config().enc_id), "7");
  pushed.id.clear();
  pushed.enc_id.clear();
  empty.set_config(pushed);
  EXPECT_EQ(cfg::get_id(empty), "222");
  EXPECT_EQ(emptied.open(emptied.files->file_config().enc_id), "222");
}

TEST(HostId, SetId) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("111");
  auto& store = rig.make();
  // Setting the id that is already stored must not cause a write.
  cfg::set_id(store, "111");
  EXPECT_EQ(rig.files->config_writes, 0);
  cfg::set_id(store, "333");
  EXPECT_EQ(rig.files->config_writes, 1);
  EXPECT_EQ(rig.open(rig.files->file_config().enc_id), "333");
  // Only the sealed form reaches the file; the plain field stays empty.
  EXPECT_EQ(rig.files->file_config().id, "");

  zeb_common::log::Capture capture;
  // One character over the limit is refused before any write, so the count stays at 1; exactly 128
  // is accepted below.
  cfg::set_id(store, std::string(129, 'x'));
  EXPECT_EQ(cfg::get_id(store), "333");
  EXPECT_EQ(rig.files->config_writes, 1);
  EXPECT_EQ(lines(capture, "zeb_common::config"),
            std::vector<std::string>{"Refusing an id longer than 128 characters; the id stays unchanged"});
  cfg::set_id(store, std::string(128, 'x'));
  EXPECT_EQ(cfg::get_id(store), std::string(128, 'x'));
}

TEST(HostId, KeyConfirmation) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("1");
  rig.files->config.keys_confirmed = {{"a", true}, {"b", false}};
  auto& store = rig.make();
  // An entry set to true in keys_confirmed does not count as the overall confirmation.
  EXPECT_FALSE(cfg::get_key_confirmed(store));
  // The flag is already false, so nothing is written and the map survives.
  cfg::set_key_confirmed(store, false);
  EXPECT_EQ(rig.files->config_writes, 0);
  cfg::set_key_confirmed(store, true);
  EXPECT_TRUE(cfg::get_key_confirmed(store));
  EXPECT_EQ(rig.files->file_config().keys_confirmed.size(), 2u);  // true leaves the map
  // Withdrawing the confirmation clears flag and map together in one write, the second in total.
  cfg::set_key_confirmed(store, false);
  EXPECT_TRUE(rig.files->file_config().keys_confirmed.empty());
  EXPECT_FALSE(rig.files->file_config().key_confirmed);
  EXPECT_EQ(rig.files->config_writes, 2);
}

TEST(HostId, RacingFirstCallersAgreeOnTheStoredId) {
  Rig rig;
  rig.files->config.enc_id = rig.seal("1");
  // One id per thread, so callers that each generated their own would end up with different
  // answers.
  for (int i = 0; i < 8; ++i) rig.ids.push_back("id" + std::to_string(i));
  auto& store = rig.make();
  cfg::Config emptied = store.get_config();
  emptied.id.clear();
  store.set_config(emptied);
  // Read after the emptied record is pushed, so that a write made by the push is not counted.
  const int writes = rig.files->config_writes;
  // Sized up front: each thread fills its own element and the vector does not grow while they run.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = cfg::get_id(store); });
  for (auto& t : threads) t.join();
  const std::string stored = store.get_config().id;
  EXPECT_FALSE(stored.empty());
  for (const auto& s : seen) EXPECT_EQ(s, stored);
  // One write for eight callers: the first id stored wins and the others return it instead of
  // storing their own.
  EXPECT_EQ(rig.files->config_writes, writes + 1);
}
