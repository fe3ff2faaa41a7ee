// The handler's shared state and queries: process kind, counters, connection
// lists, switch-sides bookkeeping, fingerprints, option normalisation and
// the public-server test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "libs/platform/process_args.hpp"
#include "libs/zeb_common/src/config/local_config.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "src/server/connection.hpp"
#include "src/server/public_server.hpp"
#include "src/server/server_settings.hpp"
#include "src/server/uuid.hpp"
#include "tests/support/temp_dir.hpp"

namespace srv = libquillmar::server;
namespace cfg = zeb_common::config;
using namespace std::chrono_literals;

namespace {

// The clock that fn returns captures this, so a FakeClock must stay in place and outlive the
// HandlerState built from it. A change to now shows at the state's next clock read. Starting 1000
// h above the epoch leaves room to subtract an age without going below zero.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  srv::HandlerState::Clock fn() {
    return [this] { return now; };
  }
};

// Text that does not parse records a failure with the text shown, then yields a value-initialised
// Uuid, so the test runs on instead of reading an empty optional.
srv::Uuid uuid_of(std::string_view text) {
  auto u = srv::parse_uuid(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(srv::Uuid{});
}

// The state is widened to 64 bits before the shift and is not masked. It must lie in 0 to 3, since
// a larger value would spill into the bits above the field.
std::uint64_t remote_modify(unsigned state) { return std::uint64_t{state} << srv::kRemoteModifyShift; }

}  // namespace

// The second argument alone decides. If it is missing or does not begin with two dashes, the
// process is the main one; exactly "--server" makes it the server; other text with two leading
// dashes makes it neither. So "x--server" still counts as main, "--server=" as neither, and a
// further argument such as "more" changes nothing.
TEST(ProcessKind, FromArguments) {
  struct Case {
    std::vector<std::string> args;
    bool main;
    bool server;
  } cases[] = {
      {{}, true, false},
      {{"/x/service"}, true, false},
      {{"/x/service", ""}, true, false},
      {{"/x/service", "-"}, true, false},
      {{"/x/service", "-server"}, true, false},
      {{"/x/service", "x--server"}, true, false},
      {{"/x/service", "--server"}, false, true},
      {{"/x/service", "--server", "more"}, false, true},
      {{"/x/service", "--server="}, false, false},
      {{"/x/service", "--service"}, false, false},
      {{"/x/service", "--"}, false, false},
      {{"/x/service", "--SERVER"}, false, false},
  };
  for (const auto& c : cases) {
    // Guards the index, because the first two cases have no second argument.
    std::string shown = c.args.size() > 1 ? c.args[1] : "<none>";
    EXPECT_EQ(srv::is_main_process_args(c.args), c.main) << shown;
    EXPECT_EQ(srv::is_server_process_args(c.args), c.server) << shown;
  }
}

TEST(ProcessKind, ProcessWideValuesFollowTheRealArguments) {
  // CTest starts this binary with "--gtest_filter=...", a plain run without.
  std::vector<std::string> argv = testing::internal::GetArgvs();
  // Both sides must start from the same list. GetArgvs keeps the flags that gtest strips from
  // main's own argv, so it can be held against what the platform reports.
  std::vector<std::string> seen = sys::process_arguments();
  ASSERT_EQ(seen, argv);
  // The expected value is computed, not fixed, because it depends on how the binary was started.
  // The server value below can be fixed, as neither way of starting passes "--server".
  EXPECT_EQ(srv::IS_MAIN_PROCESS(), srv::is_main_process_args(argv));
  EXPECT_FALSE(srv::IS_SERVER_PROCESS());
}

// Both sources must be empty. A controlling session without any id, or an id without a session, is
// enough to make the answer false.
TEST(HandlerQueries, NoActiveConnections) {
  struct Case {
    std::vector<std::int32_t> ids;
    std::size_t sessions;
    bool expected;
  } cases[] = {{{}, 0, true}, {{}, 1, false}, {{7}, 0, false}, {{1, 2}, 3, false}};
  for (const auto& c : cases) {
    // A fresh state for each case keeps ids and session counts from carrying over.
    srv::HandlerState state;
    state.active_conn_ids.with([&](auto& ids) { ids = c.ids; });
    state.controlling_session_count.store(c.sessions, std::memory_order_release);
    EXPECT_EQ(state.has_no_active_conns(), c.expected) << c.ids.size() << " ids, " << c.sessions << " sessions";
    EXPECT_EQ(state.get_active_conn_ids(), c.ids);
  }
}

// The answer has three outcomes. State 1 in any word gives false, otherwise state 2 in any word
// gives true, and with only 0 and 3 present there is no answer. A refusal therefore wins wherever
// it stands in the list, which is why the pair 2 and 1 is tried in both orders.
TEST(HandlerQueries, RemoteModifyPermission) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> words;
    std::optional<bool> expected;
  } cases[] = {
      {"empty list", {}, std::nullopt},
      {"only unset and 3", {remote_modify(0), remote_modify(3)}, std::nullopt},
      {"allowed", {remote_modify(2)}, true},
      {"forbidden", {remote_modify(1)}, false},
      {"forbidden wins after allowed", {remote_modify(2), remote_modify(1)}, false},
      {"forbidden wins before allowed", {remote_modify(1), remote_modify(2)}, false},
      // Neighbouring bits must not leak into the 2-bit state.
      {"other bits set", {(std::uint64_t{1} << 21) | (std::uint64_t{1} << 24) | remote_modify(2)}, true},
      {"other bits only", {~(std::uint64_t{3} << srv::kRemoteModifyShift)}, std::nullopt},
  };
  for (const auto& c : cases) {
    srv::HandlerState state;
    state.control_permission_list.with([&](auto& list) {
      // Ids count up from 1, so each word belongs to an entry of its own and the result has to
      // come from the whole list.
      std::int32_t id = 0;
      for (auto w : c.words) list.push_back({++id, w});
    });
    EXPECT_EQ(state.control_permissions_remote_modify(), c.expected) << c.name;
  }
}

TEST(HandlerQueries, VideoConnectionsAreTheRecordsWithTheFlagClear) {
  srv::HandlerState state;
  EXPECT_EQ(state.video_conn_count(), 0u);
  // Records 1 and 3 have the flag clear and record 2 has it set, so the count is 2 of 3.
  state.conn_records.with([](auto& r) { r = {{1, false}, {2, true}, {3, false}}; });
  EXPECT_EQ(state.video_conn_count(), 2u);
}

// Two bytes make one group of four digits, and a space stands between groups but not at the end.
// An odd last byte leaves a group of two, as in "abcd ef", and an empty key gives empty text.
TEST(KeyFingerprint, GroupsOfFourLowerCaseDigits) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{0xAB}, "ab"},
      {{0xAB, 0xCD}, "abcd"},
      {{0xAB, 0xCD, 0xEF}, "abcd ef"},
      {{0x01, 0x23, 0x45, 0x67, 0x89}, "0123 4567 89"},
      {{0x00, 0x00, 0x00, 0x00}, "0000 0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv::key_fingerprint_text(c.key), c.expected);

  std::vector<std::uint8_t> key(32);
  // The cast wraps after sixteen bytes: i = 15 gives 0xFF and i = 16 gives 0x00. The key thus also
  // holds 00 to 0f, which must keep their leading zero.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xF0 + i);
  std::string text = srv::key_fingerprint_text(key);
  // 32 bytes give 64 digits in 16 groups, and the 15 spaces between them make 79.
  EXPECT_EQ(text.size(), 79u);
  EXPECT_TRUE(std::regex_match(text, std::regex("([0-9a-f]{4} ){15}[0-9a-f]{4}"))) << text;
  EXPECT_TRUE(text.starts_with("f0f1 f2f3")) << text;
}

// The comparison is exact, so a change of case or a trailing space makes the name custom, and so
// does an empty name.
TEST(CustomClientName, OnlyTheStockNameIsNotCustom) {
  EXPECT_FALSE(srv::is_custom_client("Quillmar"));
  for (const char* name : {"", "quillmar", "QUILLMAR", "Quillmar ", "Acme Remote"}) {
    EXPECT_TRUE(srv::is_custom_client(name)) << '"' << name << '"';
  }
}

TEST(CustomClientName, ReadsTheProcessWideName) {
  EXPECT_FALSE(srv::is_custom_client());
  // The name is shared by the whole process, so the test sets the stock name again below;
  // otherwise later tests in the same run would see "Acme".
  cfg::app_name_global().set("Acme");
  EXPECT_TRUE(srv::is_custom_client());
  cfg::app_name_global().set("Quillmar");
  EXPECT_FALSE(srv::is_custom_client());
}

// For "lang", exactly "br" and "pt" become "pt-br"; "PT" passes unchanged, and so does "br" under
// any other key. For the three connection switches, an empty value becomes "N" when the server is
// not public and stays empty when it is. A stored value such as "Y" is kept either way.
TEST(NormalizeOption, SpecialRules) {
  struct Case {
    std::string key;
    std::string stored;
    bool public_server;
    std::string expected;
  } cases[] = {
      {"lang", "br", false, "pt-br"},        {"lang", "pt", true, "pt-br"},
      {"lang", "pt-br", false, "pt-br"},     {"lang", "PT", false, "PT"},
      {"lang", "de", false, "de"},           {"enable-webrtc", "", false, "N"},
      {"enable-webrtc", "", true, ""},       {"enable-webrtc", "Y", false, "Y"},
      {"enable-webrtc", "Y", true, "Y"},     {"enable-udp-punch", "", false, "N"},
      {"enable-ipv6-punch", "", false, "N"}, {"enable-ipv6-punch", "", true, ""},
      {"enable-other", "", false, ""},       {"br", "br", false, "br"},
  };
  for (const auto& c : cases) {
    // Counts calls of the public-server callback, so the test also shows when that lookup is
    // skipped.
    int server_reads = 0;
    std::string got = srv::normalize_option_value(
        c.key,
        [&](std::string_view k) {
          EXPECT_EQ(k, c.key);
          return c.stored;
        },
        [&] {
          ++server_reads;
          return c.public_server;
        });
    EXPECT_EQ(got, c.expected) << c.key << "=" << c.stored << " public=" << c.public_server;
    // The server is looked at only for an empty connection switch.
    bool switch_key = c.key.starts_with("enable-") && c.key != "enable-other";
    // The && binds before the ?:, so one read is expected only if both parts hold: "enable-webrtc"
    // with "" gives 1, with "Y" gives 0.
    EXPECT_EQ(server_reads, switch_key && c.stored.empty() ? 1 : 0) << c.key;
  }
}

TEST(PublicServer, HostOnTheDomainOrBelowIt) {
  struct Case {
    const char* address;
    bool expected;
  } cases[] = {
      {"example.net", true},
      {"example.net:21116", true},
      {"rs.example.net", true},
      {"rs.example.net:21116", true},
      {"RS.Example.NET", true},
      {"rs.example.net.", true},
      {"rs.example.net.:21116", true},
      {"https://api.example.net:21114/api/login", true},
      {"ws://rs.example.net/ws/id", true},
      {"http://user:pw@rs.example.net", true},
      {"example.net/path?q=1", true},
      {"evilexample.net", false},
      {"example.net.evil.org", false},
      {"example.network", false},
      {"rs.example.net..", false},
      {"https://example.net@evil.org/", false},
      {"", false},
      {"http://", false},
      {"not a host", false},
      {"1.2.3.4:21116", false},
      {"[::1]:21116", false},
      {"example.net:99999", false},
      {"rs.example.org", false},
  };
  // The domain is passed in, so the table does not depend on the built-in one.
  for (const auto& c : cases) EXPECT_EQ(srv::is_public_server(c.address, "example.net"), c.expected) << c.address;
}

TEST(PublicServer, BuiltInDomain) {
  std::string domain(srv::PUBLIC_SERVER_DOMAIN);
  EXPECT_TRUE(srv::is_public_server(domain));
  EXPECT_TRUE(srv::is_public_server("rs." + domain + ":21116"));
  // The .invalid ending is reserved and cannot belong to a real domain, so this name stays outside
  // whatever the built-in domain is.
  EXPECT_FALSE(srv::is_public_server("self-hosted.invalid"));
}

// Four forms parse, in either letter case: hyphenated, 32 bare digits, hyphenated in braces, and
// hyphenated after "urn:uuid:". Braces and the URN prefix require the hyphens, which must stand at
// their fixed places. Surrounding spaces are not trimmed.
TEST(Uuid, TextFormsAndRandomVersion4) {
  srv::Uuid u = uuid_of("67e55044-10b1-426f-9247-bb680e5fe0c8");
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", false},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8", false},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
      {"67e5504410b1426f9247bb680e5fe0cg", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = srv::parse_uuid(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
    // Keeps an empty optional from being dereferenced. Text that parsed against expectation has
    // already been reported above.
    if (parsed && c.parses) {
      EXPECT_EQ(*parsed, u) << c.text;
    }
  }
  EXPECT_EQ(srv::uuid_text(u), "67e55044-10b1-426f-9247-bb680e5fe0c8");

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string text = srv::uuid_text(srv::new_v4_uuid());
    // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b,
    // because its top two bits are fixed to 10.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << text;
    seen.insert(text);
  }
  // The set drops duplicates, so 64 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SwitchSides, RequestReplacesTheKeysEntry) {
  FakeClock clock;
  srv::HandlerState state(clock.fn());
  srv::Uuid a = srv::new_v4_uuid(), b = srv::new_v4_uuid();
  state.record_switch_sides_request("peer", a);
  // Moves the clock so that the stored time shows which of the two requests the entry came from.
  clock.now += 3s;
  state.record_switch_sides_request("peer", b);
  auto map = state.switch_sides_requests.copy();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("peer").uuid, b);
  EXPECT_EQ(map.at("peer").time, clock.now);
}

TEST(SwitchSides, CheckAndConsume) {
  FakeClock clock;
  srv::HandlerState state(clock.fn());
  const std::string text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Writes the entry straight into the map with its time, its UUID and the used mark clear, so the
  // check is tested apart from whatever normally fills it.
  state.switch_sides_uuids.with([&](auto& map) { map["peer"] = {clock.now, uuid_of(text), false}; });
  EXPECT_FALSE(state.check_switch_sides_uuid(text, "other", false));
  // A wrong UUID must not use up the entry even when asked to consume; the next check still
  // succeeds.
  EXPECT_FALSE(state.check_switch_sides_uuid("67e55044-10b1-426f-9247-bb680e5fe0c9", "peer", true));
  EXPECT_TRUE(state.check_switch_sides_uuid(text, "peer", false));
  // Braces and capitals match because parsed values are compared, not texts.
  EXPECT_TRUE(state.check_switch_sides_uuid("{67E55044-10B1-426F-9247-BB680E5FE0C8}", "peer", false));
  EXPECT_TRUE(state.check_switch_sides_uuid("67e5504410b1426f9247bb680e5fe0c8", "peer", true));
  // Used: every later check and consume fails, and the entry stays until purged.
  EXPECT_FALSE(state.check_switch_sides_uuid(text, "peer", true));
  EXPECT_FALSE(state.check_switch_sides_uuid(text, "peer", false));
  EXPECT_EQ(state.switch_sides_uuids.copy().size(), 1u);
}

TEST(SwitchSides, EntriesTenSecondsOldArePurged) {
  FakeClock clock;
  srv::HandlerState state(clock.fn());
  const std::string text = "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8";
  srv::Uuid u = uuid_of(text);
  state.switch_sides_uuids.with([&](auto& map) {
    // One millisecond short of the limit, so this entry survives the first purge.
    map["fresh"] = {clock.now - 9999ms, u, false};
    map["old"] = {clock.now - 10s, u, false};
    // A time ahead of the clock counts as not yet old, so the entry is kept.
    map["future"] = {clock.now + 1h, u, false};
  });
  // Text that is no UUID: false, and not even the purge runs.
  EXPECT_FALSE(state.check_switch_sides_uuid("not-a-uuid", "fresh", false));
  EXPECT_EQ(state.switch_sides_uuids.copy().size(), 3u);

  // The purge runs before the lookup, so the expired entry is already gone although its UUID
  // matches.
  EXPECT_FALSE(state.check_switch_sides_uuid(text, "old", false));
  auto left = state.switch_sides_uuids.copy();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_FALSE(left.contains("old"));
  EXPECT_TRUE(state.check_switch_sides_uuid(text, "fresh", false));
  EXPECT_TRUE(state.check_switch_sides_uuid(text, "future", false));
  // Brings "fresh" from 9999 ms to exactly 10 s, the age at which an entry goes.
  clock.now += 1ms;
  EXPECT_FALSE(state.check_switch_sides_uuid(text, "fresh", true));
  EXPECT_FALSE(state.switch_sides_uuids.copy().contains("fresh"));
}

// The process-wide values that read the configuration store get a HOME of
// their own; CTest runs every case in its own process.
class HandlerProcessWide : public testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first read of the configuration, so that the test's options do not mix
    // with the user's own.
    ASSERT_EQ(::setenv("HOME", home_.path().c_str(), 1), 0);
    cfg::app_name_global().set(test_support::unique_name("HandlerState"));
  }
  test_support::TempDir home_;
};

TEST_F(HandlerProcessWide, MaxServerLatency) {
  EXPECT_EQ(srv::max_server_latency(), 0);
  {
    // The block ends the lock before max_server_latency is called, so the call does not run with
    // the mutex already held by this thread.
    auto& servers = cfg::server_state();
    std::lock_guard lock(servers.latencies_mutex);
    servers.latencies = {{"a:21116", -1}, {"b:21116", 35000}, {"c:21116", 12}};
  }
  EXPECT_EQ(srv::max_server_latency(), 35000);
  {
    auto& servers = cfg::server_state();
    std::lock_guard lock(servers.latencies_mutex);
    servers.latencies = {{"a:21116", -1}, {"b:21116", -7}};
  }
  // Zero is the answer for an empty list, not a lower bound: with -1 and -7 the largest value is
  // -1.
  EXPECT_EQ(srv::max_server_latency(), -1);
}

TEST_F(HandlerProcessWide, UiOptionsCacheKeepsTheOptionsOfItsFirstUse) {
  cfg::set_option("ui-test-option", "first");
  // The first use fills the cache, so it has to come after the option is set and before it is
  // changed.
  auto first = srv::UI_OPTIONS_CACHE().copy();
  EXPECT_EQ(first.at("ui-test-option"), "first");
  EXPECT_EQ(first, cfg::get_options());
  cfg::set_option("ui-test-option", "second");
  EXPECT_EQ(cfg::get_option("ui-test-option"), "second");
  EXPECT_EQ(srv::UI_OPTIONS_CACHE().copy().at("ui-test-option"), "first");
}

TEST_F(HandlerProcessWide, NormalizeReadsTheLocalOptions) {
  cfg::set_local_option("lang", "br");
  EXPECT_EQ(srv::normalize_option_value("lang"), "pt-br");
  // The built-in rendezvous host lies under the public domain.
  EXPECT_TRUE(srv::is_public_server(cfg::get_rendezvous_server()));
  // The stored value is empty and the server is public, so it stays empty. After the custom server
  // is set, the same call gives "N".
  EXPECT_EQ(srv::normalize_option_value("enable-webrtc"), "");
  cfg::set_option("custom-rendezvous-server", "self-hosted.invalid");
  EXPECT_EQ(srv::normalize_option_value("enable-webrtc"), "N");
  // The switch is read from the local options, whereas the custom server above goes into the
  // general ones.
  cfg::set_local_option("enable-webrtc", "Y");
  EXPECT_EQ(srv::normalize_option_value("enable-webrtc"), "Y");
}
