// The process-wide option layers, the layered lookup and save rule, and the
// built-in switches.
#include "libs/zeb_common/src/config/option_maps.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>

#include "libs/zeb_common/src/config/build_settings.hpp"

namespace cfg = zeb_common::config;

namespace {

using Values = cfg::OptionMap::Values;
using Plain = std::map<std::string, std::string>;

TEST(OptionMaps, DefaultSettingsStartWithTheRendezvousServer) {
  EXPECT_EQ(cfg::DEFAULT_SETTINGS().snapshot(),
            (Values{{"custom-rendezvous-server", std::string(cfg::RENDEZVOUS_SERVER)},
                    {"relay-server", std::string(cfg::RENDEZVOUS_SERVER) + ":21117"},
                    {"key", std::string(cfg::RS_PUB_KEY)}}));
  EXPECT_EQ(cfg::RENDEZVOUS_SERVER, "rs.example.net");
  EXPECT_EQ(cfg::RELAY_PORT, 21117);
}

TEST(OptionMaps, BuiltInKeyIsAnEd25519PublicKey) {
  ASSERT_GE(sodium_init(), 0);
  ASSERT_EQ(cfg::RS_PUB_KEY.size(), 44u);
  unsigned char key[32];
  size_t length = 0;
  const char* end = nullptr;
  ASSERT_EQ(sodium_base642bin(key, sizeof key, cfg::RS_PUB_KEY.data(), cfg::RS_PUB_KEY.size(), nullptr, &length, &end,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(end, cfg::RS_PUB_KEY.data() + cfg::RS_PUB_KEY.size());
  EXPECT_EQ(length, 32u);
  // Only a point on the curve converts.
  unsigned char curve[32];
  EXPECT_EQ(crypto_sign_ed25519_pk_to_curve25519(curve, key), 0);
}

TEST(OptionMaps, OtherMapsStartEmptyAndAreDistinct) {
  cfg::OptionMap* maps[] = {&cfg::OVERRIDE_SETTINGS(),         &cfg::DEFAULT_LOCAL_SETTINGS(),
                            &cfg::OVERRIDE_LOCAL_SETTINGS(),   &cfg::DEFAULT_DISPLAY_SETTINGS(),
                            &cfg::OVERRIDE_DISPLAY_SETTINGS(), &cfg::BUILTIN_SETTINGS(),
                            &cfg::CUSTOM_CLIENT_SETTINGS()};
  for (auto* m : maps) EXPECT_TRUE(m->snapshot().empty());
  cfg::OVERRIDE_LOCAL_SETTINGS().set("lang", "fr");
  EXPECT_EQ(&cfg::OVERRIDE_LOCAL_SETTINGS(), maps[2]) << "one instance for the whole process";
  EXPECT_EQ(cfg::OVERRIDE_LOCAL_SETTINGS().get("lang"), "fr");
  for (auto* m : maps) {
    if (m != maps[2]) {
      EXPECT_EQ(m->get("lang"), std::nullopt);
    }
  }
  EXPECT_EQ(cfg::DEFAULT_SETTINGS().get("lang"), std::nullopt);
}

TEST(OptionMaps, LayeredLookup) {
  struct Case {
    const char* name;
    Values override_values;
    Plain plain;
    Values default_values;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"set nowhere", {}, {}, {}, std::nullopt},
      {"default only", {}, {}, {{"k", "d"}}, "d"},
      {"user over default", {}, {{"k", "u"}}, {{"k", "d"}}, "u"},
      {"override over all", {{"k", "o"}}, {{"k", "u"}}, {{"k", "d"}}, "o"},
      {"empty override still wins", {{"k", ""}}, {{"k", "u"}}, {{"k", "d"}}, ""},
      {"empty user value still wins", {}, {{"k", ""}}, {{"k", "d"}}, ""},
      {"other keys do not count", {{"k2", "o"}}, {{"k3", "u"}}, {{"K", "d"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::OptionMap override_map(c.override_values), default_map(c.default_values);
    EXPECT_EQ(cfg::layered_option_lookup(override_map, c.plain, default_map, "k"), c.expected);
  }
}

TEST(OptionMaps, CanSave) {
  struct Case {
    const char* name;
    Values override_values;
    Values default_values;
    const char* value;
    bool expected;
  };
  const Case cases[] = {
      {"no layer holds it", {}, {}, "v", true},
      {"empty value with no layer", {}, {}, "", true},
      {"override holds it, any value", {{"k", "v"}}, {}, "other", false},
      {"override holds it empty", {{"k", ""}}, {}, "", false},
      {"override holds it, same value", {{"k", "v"}}, {}, "v", false},
      {"equal to the default", {}, {{"k", "v"}}, "v", false},
      {"empty default, empty value", {}, {{"k", ""}}, "", false},
      {"differs from the default", {}, {{"k", "v"}}, "w", true},
      {"empty value against a default", {}, {{"k", "v"}}, "", true},
      {"case matters", {}, {{"k", "Y"}}, "y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::OptionMap override_map(c.override_values), default_map(c.default_values);
    EXPECT_EQ(cfg::option_can_save(override_map, "k", default_map, c.value), c.expected);
  }
}

TEST(OptionMaps, BuiltInSwitchesCompareExactly) {
  struct Case {
    std::optional<std::string> value;
    bool register_disabled;  // "register-device" given this value
    bool yes_disabled;       // the two "Y" switches given this value
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"N", true, false}, {"n", false, false},  {"Y", false, true},
      {"y", false, false},          {"", false, false}, {"N ", false, false}, {"YES", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    cfg::OptionMap builtin;
    if (c.value) {
      builtin.set("register-device", *c.value);
      builtin.set("disable-change-permanent-password", *c.value);
      builtin.set("disable-unlock-pin", *c.value);
    }
    EXPECT_EQ(cfg::register_device_disabled(builtin), c.register_disabled);
    EXPECT_EQ(cfg::permanent_password_change_disabled(builtin), c.yes_disabled);
    EXPECT_EQ(cfg::unlock_pin_disabled(builtin), c.yes_disabled);
  }
  // Each switch reads its own key only.
  cfg::OptionMap builtin;
  builtin.set("disable-unlock-pin", "Y");
  EXPECT_TRUE(cfg::unlock_pin_disabled(builtin));
  EXPECT_FALSE(cfg::permanent_password_change_disabled(builtin));
  EXPECT_FALSE(cfg::register_device_disabled(builtin));
}

TEST(OptionMaps, ProcessWideSwitchesReadBuiltinSettings) {
  EXPECT_FALSE(cfg::register_device_disabled());
  EXPECT_FALSE(cfg::permanent_password_change_disabled());
  EXPECT_FALSE(cfg::unlock_pin_disabled());
  cfg::BUILTIN_SETTINGS().set("register-device", "N");
  cfg::BUILTIN_SETTINGS().set("disable-change-permanent-password", "Y");
  cfg::BUILTIN_SETTINGS().set("disable-unlock-pin", "Y");
  EXPECT_TRUE(cfg::register_device_disabled());
  EXPECT_TRUE(cfg::permanent_password_change_disabled());
  EXPECT_TRUE(cfg::unlock_pin_disabled());
}

// Readers under a caller's own lock and a writer of the default layer run
// side by side; every read sees one of the values the writer put.
TEST(OptionMaps, ConcurrentReadersAndWriter) {
  cfg::OptionMap override_map, default_map(Values{{"k", "0"}});
  Plain plain;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto v = cfg::layered_option_lookup(override_map, plain, default_map, "k");
        if (!v || (*v != "0" && *v != "1")) ++bad;
        cfg::option_can_save(override_map, "k", default_map, "1");
      }
    });
  }
  for (int i = 0; i < 2000; ++i) default_map.set("k", i % 2 ? "1" : "0");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
