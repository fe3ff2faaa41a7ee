// Option access over the layers, rendezvous-server lookups and latencies,
// NAT type, serial and the proxy setting.
#include <gtest/gtest.h>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/support/memory_settings_files.hpp"

using namespace records_test;
namespace cfg = zeb_common::config;
using cfg::Socks5Server;

namespace {

// Exercises option reads and writes over three layers, where a forced value beats the user's
// stored one and that one beats a default, and checks that storage is written just when the stored
// data changes. Tests build an OptionsRig, put the starting state in through with_config2 or the
// layer maps, call OptionAccess, then compare the stored data and the number of Config2 writes.
// with_config2 changes memory without adding to that count, so expected counts start from zero.
// The server tests also go through ServerState, which feeds the rendezvous lookup.
struct OptionsRig {
  Rig rig;
  cfg::OptionMap override_map;
  cfg::OptionMap default_map{
      cfg::OptionMap::Values{{"custom-rendezvous-server", "rs.example.net"}, {"relay-server", "rs.example.net:21117"}}};
  cfg::ServerState servers;
  // Not owned here; it points at the store that rig.make() returns, so it is valid only while rig
  // lives.
  cfg::ConfigStore* store;
  std::unique_ptr<cfg::OptionAccess> access;

  OptionsRig() {
    // Placed before make(), so the store is created over files that already hold a sealed id.
    rig.files->config.enc_id = rig.seal("1");
    store = &rig.make();
    // Tests change the maps and the server state after this point and expect access to notice, so
    // it has to work on these members and not on copies. They are declared before access and so
    // outlive it.
    access = std::make_unique<cfg::OptionAccess>(*store, override_map, default_map, servers, "rs.example.net");
  }
  int writes() const { return rig.files->config2_writes; }
  std::map<std::string, std::string> user_options() { return store->get_config2().options; }
};

}  // namespace

TEST(GetOption, Precedence) {
  OptionsRig o;
  o.store->with_config2([](cfg::Config2& c) { c.options = {{"a", "user"}, {"b", "user"}, {"c", "user"}}; });
  // An empty override still forces: "a" must read as "" although the user stored "user". Presence
  // of the key decides, not its content.
  o.override_map.set("a", "");
  o.override_map.set("d", "forced");
  o.default_map.set("b", "default");
  o.default_map.set("e", "default");
  struct Case {
    const char* key;
    // The expected value for "zz", which no layer holds, is the empty string, so get_option alone
    // cannot tell an unset key from an empty one.
    const char* value;
  } cases[] = {{"a", ""}, {"b", "user"}, {"c", "user"}, {"d", "forced"}, {"e", "default"}, {"zz", ""}};
  for (const auto& c : cases) EXPECT_EQ(o.access->get_option(c.key), c.value) << c.key;
  // The merged map must follow the same precedence as single reads, and unlike get_option it shows
  // whether a key is set at all: "a" is there with an empty value, "zz" is absent.
  auto all = o.access->get_options();
  EXPECT_EQ(all.at("a"), "");
  EXPECT_EQ(all.at("b"), "user");
  EXPECT_EQ(all.at("e"), "default");
  EXPECT_EQ(all.at("custom-rendezvous-server"), "rs.example.net");
  EXPECT_FALSE(all.contains("zz"));
}

// A value is stored only if it is non-empty, differs from the default and its key is not forced;
// otherwise the user's entry for the key is erased. Setting custom-rendezvous-server to
// rs.example.net over a stored "x" therefore leaves an empty map and costs one write, while doing
// so with nothing stored costs none.
TEST(SetOption, KeepsOnlyWhatDiffersFromTheLayers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    std::string key, value;
    std::map<std::string, std::string> after;
    int writes;
  } cases[] = {
      {"new value", {}, "k", "v", {{"k", "v"}}, 1},
      {"same value", {{"k", "v"}}, "k", "v", {{"k", "v"}}, 0},
      {"empty value for an unset key", {}, "k", "", {}, 0},
      {"empty value removes", {{"k", "v"}}, "k", "", {}, 1},
      {"value equal to the default removes",
       {{"custom-rendezvous-server", "x"}},
       "custom-rendezvous-server",
       "rs.example.net",
       {},
       1},
      {"value equal to the default, nothing set", {}, "custom-rendezvous-server", "rs.example.net", {}, 0},
      {"forced key removes the user's value", {{"forced", "mine"}}, "forced", "other", {}, 1},
      {"forced key never stored", {}, "forced", "other", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsRig o;
    o.override_map.set("forced", "f");
    // Puts the old map in memory alone, so the count below comes entirely from set_option.
    o.store->with_config2([&](cfg::Config2& cfg2) { cfg2.options = c.before; });
    o.access->set_option(c.key, c.value);
    EXPECT_EQ(o.user_options(), c.after);
    EXPECT_EQ(o.writes(), c.writes);
    // Without a write the file never received c.before, so comparing it makes sense only when one
    // is expected.
    if (c.writes) {
      EXPECT_EQ(o.rig.files->file_config2().options, c.after);
    }
  }
  // The value equals the default and is dropped, yet reading it back gives the same text, now from
  // the default layer.
  OptionsRig o;
  o.access->set_option("custom-rendezvous-server", "rs.example.net");
  EXPECT_EQ(o.access->get_option("custom-rendezvous-server"), "rs.example.net");
}

TEST(SetOptions, ReplacesTheFilteredMap) {
  OptionsRig o;
  o.override_map.set("forced", "f");
  o.store->with_config2([](cfg::Config2& c) { c.options = {{"a", "1"}, {"b", "2"}}; });
  // The forced key and the value equal to its default are filtered out first. What remains, a=1
  // and b=2, matches the stored map, so nothing is written.
  o.access->set_options({{"a", "1"}, {"b", "2"}, {"forced", "x"}, {"custom-rendezvous-server", "rs.example.net"}});
  EXPECT_EQ(o.writes(), 0);  // equal after filtering
  // The new map replaces the old one and is not merged into it: "b" disappears because it is not
  // listed.
  o.access->set_options({{"a", "1"}, {"c", "3"}});
  EXPECT_EQ(o.user_options(), (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
  EXPECT_EQ(o.writes(), 1);
  // An empty value is kept by set_options (only the layers filter).
  o.access->set_options({{"e", ""}});
  EXPECT_EQ(o.user_options(), (std::map<std::string, std::string>{{"e", ""}}));
}

// The first non-empty source wins, in the order server override, option, fallback server, stored
// server, default host. A host without a port gets 21116, so "fb" becomes "fb:21116", while
// "custom:1" and the IPv6 literal stay as they are.
TEST(RendezvousServer, LookupOrderAndPort) {
  struct Case {
    const char* name;
    std::string server_override, custom, fallback, stored;
    // When false, the option's default is blanked, since otherwise it would answer first and the
    // three later sources would never be reached.
    bool default_holds_custom;
    std::string expected;
  } cases[] = {
      {"override first", "ovr", "custom:1", "fb", "st", true, "ovr:21116"},
      {"custom option with port", "", "custom:1", "fb", "st", true, "custom:1"},
      {"IPv4 without port", "", "10.0.0.1", "", "", true, "10.0.0.1:21116"},
      {"IPv6 literal unchanged", "", "fe80::1", "", "", true, "fe80::1"},
      {"default option", "", "", "", "", true, "rs.example.net:21116"},
      {"fallback when the option is empty", "", "", "fb", "st", false, "fb:21116"},
      {"stored server", "", "", "", "st:5", false, "st:5"},
      {"last resort: default host", "", "", "", "", false, "rs.example.net:21116"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsRig o;
    if (!c.default_holds_custom) o.default_map.set("custom-rendezvous-server", "");
    if (!c.custom.empty()) o.access->set_option("custom-rendezvous-server", c.custom);
    o.servers.server_override.set(c.server_override);
    o.servers.fallback_server.set(c.fallback);
    o.store->with_config2([&](cfg::Config2& c2) { c2.rendezvous_server = c.stored; });
    // Two rows expect the same text by different routes: "default option" gets it from the default
    // layer, the last resort from the host name given to the OptionAccess constructor.
    EXPECT_EQ(o.access->get_rendezvous_server(), c.expected);
  }
}

// The stored list counts only when the serial is above 3. At 3 or -5 the answer is the single
// default host, at 4 the list is used.
TEST(RendezvousServer, ServerListFromTheSerial) {
  struct Case {
    std::int32_t serial;
    std::vector<std::string> expected;
  } cases[] = {
      {3, {"rs.example.net"}},
      {4, {"a.example.net", " b.example.net"}},
      {-5, {"rs.example.net"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    OptionsRig o;
    o.default_map.set("custom-rendezvous-server", "");
    // Splitting is on the comma alone, so the second entry keeps its leading space; "nodot" is
    // dropped because it contains no dot.
    o.access->set_option("rendezvous-servers", "a.example.net, b.example.net,nodot");
    o.store->with_config2([&](cfg::Config2& c2) { c2.serial = c.serial; });
    EXPECT_EQ(o.access->get_rendezvous_servers(), c.expected);
  }
  OptionsRig o;
  o.default_map.set("custom-rendezvous-server", "");
  // With no entry left after the dot filter, the default host is returned instead of an empty
  // list, even though serial 9 would allow the list.
  o.access->set_option("rendezvous-servers", "nodot,alsonone");
  o.access->set_serial(9);
  EXPECT_EQ(o.access->get_rendezvous_servers(), std::vector<std::string>{"rs.example.net"});
  // The splitter keeps empty pieces at both ends; dropping unusable entries is left to the caller.
  EXPECT_EQ(cfg::split_server_list(",a,"), (std::vector<std::string>{"", "a", ""}));
}

TEST(ServerLatency, FastestMeasuredServerIsStored) {
  OptionsRig o;
  o.store->with_config2([](cfg::Config2& c) { c.rendezvous_server = "old"; });
  // A latency of -1 stands for a failed measurement. While there are no others, the stored server
  // stays "old" and nothing is written.
  o.access->update_server_latency("a", -1);
  o.access->update_server_latency("b", -1);
  EXPECT_EQ(o.store->get_config2().rendezvous_server, "old");
  EXPECT_EQ(o.writes(), 0);
  o.access->update_server_latency("s120", 120);
  o.access->update_server_latency("s80", 80);
  EXPECT_EQ(o.store->get_config2().rendezvous_server, "s80");
  EXPECT_EQ(o.rig.files->file_config2().rendezvous_server, "s80");
  // Taken as a baseline, because the check that follows is about one further call and not about
  // the total so far.
  const int writes = o.writes();
  o.access->update_server_latency("s120", 130);  // no change of the choice: nothing stored
  EXPECT_EQ(o.writes(), writes);
  zeb_common::log::Capture capture;
  o.access->update_server_latency("s80", 500);  // the stored one got worse
  // With s80 now at 500, s120 leads with its latest value of 130, so the choice moves back to it.
  EXPECT_EQ(o.store->get_config2().rendezvous_server, "s120");
  auto debug = lines(capture, "zeb_common::config");
  // A change of server logs two lines, the choice and then the whole latency table, in which
  // failed servers appear with -1.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0], "Update rendezvous_server in config to s120");
  EXPECT_TRUE(debug[1].starts_with("{") && debug[1].ends_with("}")) << debug[1];
  EXPECT_NE(debug[1].find("\"s80\": 500"), std::string::npos) << debug[1];
  EXPECT_NE(debug[1].find("\"a\": -1"), std::string::npos) << debug[1];
  EXPECT_EQ(o.access->max_server_latency(), 500);
  o.access->reset_server_latencies();
  // After a reset there is no maximum at all, which is reported as nullopt and not as 0.
  EXPECT_EQ(o.access->max_server_latency(), std::nullopt);
  // Zero does not count as a measurement either: it would be the lowest value, yet s120 stays
  // stored.
  o.access->update_server_latency("zero", 0);
  EXPECT_EQ(o.store->get_config2().rendezvous_server, "s120");
}

TEST(NatAndSerial, StoreOnChangeAndSerialFloor) {
  OptionsRig o;
  // A fresh config already reads as UNKNOWN_NAT, so setting it changes nothing and must not write.
  o.access->set_nat_type(cfg::UNKNOWN_NAT);
  EXPECT_EQ(o.writes(), 0);
  o.access->set_nat_type(cfg::SYMMETRIC);
  EXPECT_EQ(o.access->get_nat_type(), cfg::SYMMETRIC);
  EXPECT_EQ(o.writes(), 1);
  // The floor of 3 applies on reading only. Storing -9 puts -9 in the file but get_serial answers
  // 3, while 7 passes through unchanged.
  for (auto [stored, read] : std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}, {7, 7}, {-9, 3}}) {
    o.access->set_serial(stored);
    EXPECT_EQ(o.access->get_serial(), read) << stored;
    EXPECT_EQ(o.rig.files->file_config2().serial, stored);
  }
}

TEST(Socks, FirstOfOverrideStoredDefault) {
  OptionsRig o;
  EXPECT_EQ(o.access->get_socks(), std::nullopt);
  o.default_map.set("proxy-url", "socks5://d:1");
  // Option keys that are missing from the default layer give empty fields, not a missing proxy.
  EXPECT_EQ(o.access->get_socks(), (Socks5Server{"socks5://d:1", "", ""}));
  o.store->with_config2([](cfg::Config2& c) { c.socks = Socks5Server{"s:1", "su", "sp"}; });
  EXPECT_EQ(o.access->get_socks(), (Socks5Server{"s:1", "su", "sp"}));
  // An override proxy is taken as a whole: the stored user name "su" is not mixed in, and the
  // empty URL still hides the stored one.
  o.override_map.set("proxy-url", "");
  o.override_map.set("proxy-password", "op");
  EXPECT_EQ(o.access->get_socks(), (Socks5Server{"", "", "op"}));
}

TEST(Socks, SetSocks) {
  struct Case {
    const char* name;
    std::optional<Socks5Server> stored;
    std::optional<Socks5Server> next;
    // When true, the override layer holds proxy-url, which makes set_socks leave the stored proxy
    // alone even when asked to remove it.
    bool forced;
    std::optional<Socks5Server> after;
    int writes;
  } cases[] = {
      {"none over a stored proxy removes it", Socks5Server{"s", "u", "p"}, std::nullopt, false, std::nullopt, 1},
      {"none over nothing", std::nullopt, std::nullopt, false, std::nullopt, 0},
      {"equal to the stored", Socks5Server{"s", "u", "p"}, Socks5Server{"s", "u", "p"}, false,
       Socks5Server{"s", "u", "p"}, 0},
      {"password differs", Socks5Server{"s", "u", "p"}, Socks5Server{"s", "u", "q"}, false, Socks5Server{"s", "u", "q"},
       1},
      {"equal to the defaults, nothing stored", std::nullopt, Socks5Server{"d:1", "du", "dp"}, false, std::nullopt, 0},
      {"stored proxy replaced by the defaults' one", Socks5Server{"s", "u", "p"}, Socks5Server{"d:1", "du", "dp"},
       false, Socks5Server{"d:1", "du", "dp"}, 1},
      {"new proxy", std::nullopt, Socks5Server{"n", "", ""}, false, Socks5Server{"n", "", ""}, 1},
      {"forced proxy cannot be replaced", Socks5Server{"s", "u", "p"}, std::nullopt, true, Socks5Server{"s", "u", "p"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsRig o;
    // All three defaults are set because a proxy matching them is skipped only if nothing is
    // stored; over a stored proxy it is written, so that the old one does not stay in force.
    o.default_map.set("proxy-url", "d:1");
    o.default_map.set("proxy-username", "du");
    o.default_map.set("proxy-password", "dp");
    if (c.forced) o.override_map.set("proxy-url", "f:1");
    o.store->with_config2([&](cfg::Config2& c2) { c2.socks = c.stored; });
    o.access->set_socks(c.next);
    EXPECT_EQ(o.store->get_config2().socks, c.after);
    EXPECT_EQ(o.writes(), c.writes);
  }
  // A default without a user name counts as not equal: the proxy is stored.
  OptionsRig o;
  o.default_map.set("proxy-url", "d:1");
  o.access->set_socks(Socks5Server{"d:1", "", ""});
  EXPECT_EQ(o.writes(), 1);
}
