// What an options or synchronisation write sets off: restart flags, the TLS
// choice reset and the voice-call input device, compared against the
// snapshot taken before the write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/config/paths.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/tls/tls.hpp"
#include "src/server/option_side_effects.hpp"
#include "tests/support/temp_dir.hpp"

namespace srv = libquillmar::server;
namespace cfg = zeb_common::config;
namespace zlog = zeb_common::log;

namespace {

// These two texts are compared whole with the captured log, so a change of wording in the service
// has to be made here too.
constexpr const char* kServerRestart = "server restart";
constexpr const char* kAudioRestart = "restart the audio service, freezing now...";

// Feeds the side effects from plain maps and counters instead of the configuration store. The
// callbacks inside fx capture this, so a Rig must not be copied or moved.
struct Rig {
  std::map<std::string, std::string> options;
  std::vector<std::string> servers{"rs.example.net:21116"};
  std::map<std::string, int> reads;
  int tls_resets = 0;
  zlog::Capture capture;
  srv::OptionSideEffects fx{srv::SideEffectsDeps{
      [this](std::string_view key) {
        // Counts the lookup even if the key is absent.
        ++reads[std::string(key)];
        auto it = options.find(std::string(key));
        // A missing option reads as empty text, so adding an option with an empty value is no
        // change.
        return it == options.end() ? std::string() : it->second;
      },
      [this] {
        ++reads["<servers>"];
        return servers;
      },
      [this] { ++tls_resets; },
  }};

  // Returns one answer for both flags and reports a failure if they ever differ, so callers need
  // not check each one.
  bool rendezvous_flags() {
    bool a = fx.flags().rendezvous[0].load(), b = fx.flags().rendezvous[1].load();
    EXPECT_EQ(a, b) << "the two rendezvous flags are always raised together";
    return a && b;
  }
  std::vector<std::string> lines(std::string_view target) { return capture.messages(target); }
  // A write: snapshot, change, side effects.
  void write(const std::function<void(Rig&)>& change) {
    // Taken before the change, as the effects come from comparing this snapshot with the values
    // read afterwards.
    auto snapshot = fx.options_restart_snapshot();
    change(*this);
    // Drops the snapshot's own reads, so the counts show only what the comparison looked up.
    reads.clear();
    fx.apply_option_side_effects(std::move(snapshot));
  }
};

}  // namespace

TEST(OptionSideEffects, SnapshotReadsTheEightValues) {
  Rig rig;
  rig.options = {{"stop-service", "Y"},       {"audio-input", "mic"}, {"voice-call-input", "headset"},
                 {"allow-websocket", "Y"},    {"disable-udp", "N"},   {"allow-insecure-tls-fallback", "Y"},
                 {"api-server", "https://a"}, {"unrelated", "x"}};
  rig.servers = {"a:1", "b:2"};
  srv::OptionsSnapshot s = rig.fx.options_restart_snapshot();
  // The values follow the snapshot's field order, with the server list second and the TLS fallback
  // seventh.
  srv::OptionsSnapshot expected{"Y", {"a:1", "b:2"}, "mic", "headset", "Y", "N", "Y", "https://a"};
  EXPECT_EQ(s, expected);
  EXPECT_FALSE(rig.reads.contains("unrelated"));
}

// Changing the TLS fallback resets the TLS choices once and also asks for a server restart. The
// other connection options only ask for the restart, and audio-input touches the audio service
// alone. Two changes that both call for a server restart still log a single line.
TEST(OptionSideEffects, Table) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> change;
    int tls_resets;
    bool server_restart;
    bool audio_restart;
  } cases[] = {
      {"nothing changes", [](Rig&) {}, 0, false, false},
      {"an unrelated option", [](Rig& r) { r.options["enable-lan-discovery"] = "N"; }, 0, false, false},
      {"an option added with an empty value", [](Rig& r) { r.options["stop-service"] = ""; }, 0, false, false},
      {"insecure TLS fallback", [](Rig& r) { r.options["allow-insecure-tls-fallback"] = "Y"; }, 1, true, false},
      {"insecure TLS fallback and stop-service",
       [](Rig& r) {
         r.options["allow-insecure-tls-fallback"] = "Y";
         r.options["stop-service"] = "Y";
       },
       1, true, false},
      {"stop-service", [](Rig& r) { r.options["stop-service"] = "Y"; }, 0, true, false},
      {"server list set to an equal list", [](Rig& r) { r.servers = {"rs.example.net:21116"}; }, 0, false, false},
      {"allow-websocket", [](Rig& r) { r.options["allow-websocket"] = "Y"; }, 0, true, false},
      {"disable-udp", [](Rig& r) { r.options["disable-udp"] = "Y"; }, 0, true, false},
      {"api-server", [](Rig& r) { r.options["api-server"] = "https://api.example.net"; }, 0, true, false},
      {"audio-input only", [](Rig& r) { r.options["audio-input"] = "Line In"; }, 0, false, true},
      {"audio-input and disable-udp",
       [](Rig& r) {
         r.options["audio-input"] = "Line In";
         r.options["disable-udp"] = "Y";
       },
       0, true, true},
      {"case of a value", [](Rig& r) { r.options["api-server"] = "X"; }, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raised flags and captured lines stay, so each case needs its own rig.
    Rig rig;
    // Gives api-server the value "x" beforehand, so that the case writing "X" differs only in
    // letter case.
    rig.options["api-server"] = "x";
    rig.write(c.change);
    EXPECT_EQ(rig.tls_resets, c.tls_resets);
    EXPECT_EQ(rig.rendezvous_flags(), c.server_restart);
    EXPECT_EQ(rig.lines(srv::LOG_RENDEZVOUS_MEDIATOR),
              c.server_restart ? std::vector<std::string>{kServerRestart} : std::vector<std::string>{});
    EXPECT_EQ(rig.fx.flags().audio.load(), c.audio_restart);
    EXPECT_EQ(rig.lines(srv::LOG_AUDIO_SERVICE),
              c.audio_restart ? std::vector<std::string>{kAudioRestart} : std::vector<std::string>{});
    // The voice-call option never changes in this table, so no device may be stored.
    EXPECT_EQ(rig.fx.get_voice_call_input_device(), std::nullopt);
  }
}

// Servers are compared as a list: another order, another length or another letter case each counts
// as a change.
TEST(OptionSideEffects, ServerListComparedInOrder) {
  struct Case {
    std::vector<std::string> after;
    bool restart;
  } cases[] = {
      {{"a:1", "b:2"}, false},       {{"b:2", "a:1"}, true}, {{"a:1"}, true},
      {{"a:1", "b:2", "c:3"}, true}, {{"a:1", "B:2"}, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.servers = {"a:1", "b:2"};
    rig.write([&](Rig& r) { r.servers = c.after; });
    EXPECT_EQ(rig.rendezvous_flags(), c.restart) << c.after.size() << " servers";
  }
}

TEST(OptionSideEffects, FirstDifferenceEndsTheComparison) {
  Rig rig;
  rig.write([](Rig& r) { r.options["stop-service"] = "Y"; });
  EXPECT_TRUE(rig.rendezvous_flags());
  // The TLS fallback is compared first and is equal, so the comparison goes on to stop-service,
  // finds a difference and stops there.
  EXPECT_EQ(rig.reads["allow-insecure-tls-fallback"], 1);
  EXPECT_EQ(rig.reads["stop-service"], 1);
  for (const char* unread : {"<servers>", "allow-websocket", "disable-udp", "api-server"}) {
    // Indexing the map adds a zero for a key that was never read, so no separate lookup is needed.
    EXPECT_EQ(rig.reads[unread], 0) << unread;
  }
  // The audio and voice values are read whatever the restart decided.
  EXPECT_EQ(rig.reads["audio-input"], 1);
  EXPECT_EQ(rig.reads["voice-call-input"], 1);
}

TEST(OptionSideEffects, VoiceCallInputFromTheOptions) {
  Rig rig;
  rig.options["voice-call-input"] = "USB Headset";
  // The option goes from "USB Headset" to empty, which is a change, so the new text is stored as
  // the device.
  rig.write([](Rig& r) { r.options["voice-call-input"] = ""; });
  // No device was stored before, and the new value is a present empty text.
  EXPECT_EQ(rig.fx.get_voice_call_input_device(), std::optional<std::string>(""));
  EXPECT_EQ(rig.lines(srv::LOG_AUDIO_SERVICE), std::vector<std::string>{kAudioRestart});
  EXPECT_TRUE(rig.fx.flags().audio.load());
  EXPECT_FALSE(rig.rendezvous_flags());

  // Cleared so that the next write, which changes nothing, can be shown to log nothing. The audio
  // flag is still raised from the first write and could not show it.
  rig.capture.clear();
  rig.write([](Rig& r) { r.options["voice-call-input"] = ""; });
  EXPECT_EQ(rig.fx.get_voice_call_input_device(), std::optional<std::string>(""));
  EXPECT_TRUE(rig.lines(srv::LOG_AUDIO_SERVICE).empty());

  rig.write([](Rig& r) { r.options["voice-call-input"] = "Built-in Microphone"; });
  EXPECT_EQ(rig.fx.get_voice_call_input_device(), std::optional<std::string>("Built-in Microphone"));
  EXPECT_EQ(rig.lines(srv::LOG_AUDIO_SERVICE), std::vector<std::string>{kAudioRestart});
}

// With replace false, a device is stored only if there is none yet, and a stored empty text counts
// as one. With replace true the new value is taken, even when it is absent. In both modes a
// restart follows only if the stored value really changed.
TEST(VoiceCallDevice, SetRules) {
  using Dev = std::optional<std::string>;
  struct Case {
    const char* name;
    Dev stored;
    Dev next;
    bool replace;
    Dev after;
    bool restart;
  } cases[] = {
      {"keep a stored device", Dev("mic"), Dev("other"), false, Dev("mic"), false},
      {"keep a stored empty device", Dev(""), Dev("other"), false, Dev(""), false},
      {"fill an empty slot", std::nullopt, Dev("mic"), false, Dev("mic"), true},
      {"same text", Dev("mic"), Dev("mic"), true, Dev("mic"), false},
      {"absent over absent", std::nullopt, std::nullopt, true, std::nullopt, false},
      {"replace", Dev("mic"), Dev("other"), true, Dev("other"), true},
      {"clear", Dev("mic"), std::nullopt, true, std::nullopt, true},
      {"empty is not absent", std::nullopt, Dev(""), true, Dev(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.stored) {
      rig.fx.set_voice_call_input_device(c.stored, true);
      // Storing the starting device raises the flag and logs a line itself, so both are cleared
      // before the call under test.
      rig.fx.flags().audio.store(false);
      rig.capture.clear();
    }
    rig.fx.set_voice_call_input_device(c.next, c.replace);
    EXPECT_EQ(rig.fx.get_voice_call_input_device(), c.after);
    EXPECT_EQ(rig.fx.flags().audio.load(), c.restart);
    EXPECT_EQ(rig.lines(srv::LOG_AUDIO_SERVICE).size(), c.restart ? 1u : 0u);
  }
}

TEST(RestartRendezvous, RaisesBothFlagsAndLogs) {
  Rig rig;
  rig.fx.restart_rendezvous_mediator();
  // A second request logs again although both flags are already up.
  rig.fx.restart_rendezvous_mediator();
  EXPECT_TRUE(rig.rendezvous_flags());
  EXPECT_EQ(rig.lines(srv::LOG_RENDEZVOUS_MEDIATOR), (std::vector<std::string>{kServerRestart, kServerRestart}));
}

TEST(OptionsChangeGuard, RunsTheEffectsOnceWhenReleased) {
  std::vector<std::string> calls;
  // Both callbacks write to one list, so the test sees their order as well as their number.
  auto retest = [&](bool previous) { calls.push_back(previous ? "retest(true)" : "retest(false)"); };
  auto apply = [&](srv::OptionsSnapshot s) { calls.push_back("apply " + s.api_server); };
  srv::OptionsSnapshot snap;
  snap.api_server = "a";
  {
    // The guard does nothing while it lives. At the end of the block it first calls retest with
    // the previous value, then apply with the snapshot.
    srv::OptionsChangeGuard guard(snap, true, retest, apply);
    EXPECT_TRUE(calls.empty());
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"retest(true)", "apply a"}));

  calls.clear();
  {
    // Without a previous value there is nothing to retest, so only apply runs.
    srv::OptionsChangeGuard guard(snap, std::nullopt, retest, apply);
    guard.release();
    // Checked inside the block, so the effects must come from release and not from the destructor.
    EXPECT_EQ(calls, std::vector<std::string>{"apply a"});
  }
  EXPECT_EQ(calls, std::vector<std::string>{"apply a"}) << "released once only";

  calls.clear();
  {
    srv::OptionsChangeGuard first(snap, false, retest, apply);
    // Locals are destroyed in reverse order: second runs the effects, then first, now moved from,
    // must add nothing.
    srv::OptionsChangeGuard second(std::move(first));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"retest(false)", "apply a"})) << "a moved-from guard runs nothing";
}

// The process-wide instance over the configuration store and TLS cache.
class SideEffectsProcessWide : public testing::Test {
 protected:
  void SetUp() override {
    // Set before any configuration is read, so the process-wide store works in the test's own
    // directory.
    ASSERT_EQ(::setenv("HOME", home_.path().c_str(), 1), 0);
    cfg::app_name_global().set(test_support::unique_name("SideEffects"));
  }
  test_support::TempDir home_;
};

TEST_F(SideEffectsProcessWide, InsecureFallbackChangeForgetsEveryTlsChoice) {
  namespace tls = zeb_common::tls;
  tls::upsert_tls_cache("https://api.example.net", tls::TlsType::BuiltinTls, true);
  tls::upsert_tls_cache("wss://rs.example.net", tls::TlsType::NativeTls, false);
  // Shows that both caches are filled, so the zeros further down can only mean that they were
  // emptied.
  ASSERT_EQ(tls::TLS_TYPE_CACHE().size(), 2u);
  ASSERT_EQ(tls::TLS_ACCEPT_INVALID_CACHE().size(), 2u);
  zlog::Capture capture;
  {
    // The snapshot is taken as the guard is built, before the option is written. The effects run
    // when the block closes, so the checks have to stand after it.
    srv::OptionsChangeGuard guard(srv::options_restart_snapshot());
    cfg::set_option("allow-insecure-tls-fallback", "Y");
  }
  EXPECT_EQ(tls::TLS_TYPE_CACHE().size(), 0u);
  EXPECT_EQ(tls::TLS_ACCEPT_INVALID_CACHE().size(), 0u);
  EXPECT_TRUE(srv::RENDEZVOUS_RESTART_FLAGS()[0].load());
  EXPECT_TRUE(srv::RENDEZVOUS_RESTART_FLAGS()[1].load());
  EXPECT_FALSE(srv::AUDIO_RESTART_FLAG().load());
  EXPECT_EQ(capture.messages(srv::LOG_RENDEZVOUS_MEDIATOR), std::vector<std::string>{kServerRestart});
}

TEST_F(SideEffectsProcessWide, CustomServerChangesTheServerList) {
  auto snapshot = srv::options_restart_snapshot();
  // This option is not one of the compared values itself; it counts because it changes the server
  // list in the snapshot.
  cfg::set_option("custom-rendezvous-server", "self-hosted.invalid");
  srv::apply_option_side_effects(std::move(snapshot));
  EXPECT_TRUE(srv::RENDEZVOUS_RESTART_FLAGS()[0].load());
  EXPECT_EQ(srv::get_voice_call_input_device(), std::nullopt);

  // With replace false the device is stored only because the slot is still empty, which the check
  // above confirms.
  srv::set_voice_call_input_device("Line In", false);
  EXPECT_EQ(srv::get_voice_call_input_device(), std::optional<std::string>("Line In"));
  EXPECT_TRUE(srv::AUDIO_RESTART_FLAG().load());
}
