// The NAT-type test against a rendezvous test server on two loopback ports,
// its thread with the back-off on a fake sleeper, and the hand-over from
// option and proxy writes.
#include "src/common/probes/nat_test.hpp"

#include <gtest/gtest.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/src/common/probes/probe_rig.hpp"
#include "tests/support/coroutine_runner.hpp"

namespace libquillmar::common {
namespace {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;
namespace cfg = zeb_common::config;
namespace protos = zeb_common::protos;
using probes_test::RendezvousTestServer;

// Fixture for the probe tests: env is wired to the other members by raw pointers and by a lambda
// that captures this, so it is usable only while the fixture lives. The tests steer a probe
// through the stored options and the server's script, then read the verdict back from the options,
// the log capture and the recorded pauses.
class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ready()) GTEST_SKIP() << "no two neighbouring loopback ports free";
    rig.access->set_option("custom-rendezvous-server", server.server1());
    env.options = rig.access.get();
    env.stream = rig.stream_env();
    // No real time passes here. The hook runs on the thread that called nat_test_thread, between
    // two attempts, which is where a test can change options or server answers while that call is
    // still looping.
    env.sleep = [this](std::chrono::seconds pause) {
      // The pause is recorded before the hook runs, so a hook that looks at pauses.size() counts
      // the pause it is called for.
      pauses.push_back(pause.count());
      if (on_sleep) on_sleep();
    };
    env.running = &running;
  }
  // Runs a single attempt directly, without the running flag, the back-off or the proxy refresh
  // that nat_test_thread adds around it.
  sys::Result<bool> run_test() { return test_support::run_until_idle(test_nat_type(env)); }
  bool has_message_starting(const std::string& prefix) {
    for (const auto& m : capture.messages("libquillmar::common"))
      if (m.starts_with(prefix)) return true;
    return false;
  }

  RendezvousTestServer server;
  probes_test::OptionsRig rig;
  NatTestEnv env;
  std::atomic<bool> running{false};
  std::vector<long> pauses;
  std::function<void()> on_sleep;
  zlog::Capture capture;
};

// Equal ports mean ASYMMETRIC and different ones SYMMETRIC, so 40000/40001 gives SYMMETRIC. A port
// of zero or below from either server gives no verdict: the call succeeds with false and the
// stored type stays as it was.
TEST_F(NatTest, TheTwoPortsDecideTheType) {
  struct Case {
    std::int32_t port1, port2;
    bool verdict;
    std::int32_t stored;
  } cases[] = {
      {40000, 40000, true, cfg::ASYMMETRIC},
      {40000, 40001, true, cfg::SYMMETRIC},
      {0, 40001, false, cfg::UNKNOWN_NAT},
      {40000, -3, false, cfg::UNKNOWN_NAT},
  };
  for (const auto& c : cases) {
    // Without this reset the rows with a bad port would still find the SYMMETRIC stored by the
    // second row.
    rig.access->set_nat_type(cfg::UNKNOWN_NAT);
    // Clearing per row keeps an earlier "Tested nat type: " line from counting for a row that must
    // not log one.
    capture.clear();
    server.answer_all(0, c.port1);
    server.answer_all(1, c.port2);
    auto got = run_test();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.verdict) << c.port1 << "/" << c.port2;
    EXPECT_EQ(rig.access->get_nat_type(), c.stored) << c.port1 << "/" << c.port2;
    EXPECT_TRUE(capture.contains("Got nat response from " + server.server1() + ": port=" + std::to_string(c.port1)));
    EXPECT_EQ(has_message_starting("Tested nat type: "), c.verdict);
  }
  // The capture now holds the last row only, 40000/-3, so the opening message is shown to appear
  // for a test without a verdict too.
  EXPECT_TRUE(has_message_starting("Testing nat ..."));
  // Both servers got the same request, with the stored serial.
  const auto asked = server.requests(1);
  ASSERT_FALSE(asked.empty());
  const auto* request = asked.back().get_if<protos::NatTestRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->serial, rig.access->get_serial());
  // Compares the whole envelopes, so a difference in any field between the two requests would
  // fail, not just one in the serial.
  EXPECT_EQ(server.requests(0).back(), asked.back());
  // The local address is stored as a by-product of the test; it is the loopback address because
  // the server listens there.
  EXPECT_EQ(rig.access->get_option("local-ip-addr"), "127.0.0.1");
}

TEST_F(NatTest, LogsTheVerdictWithItsDuration) {
  server.answer_all(0, 40000);
  server.answer_all(1, 40000);
  ASSERT_TRUE(run_test().value());
  bool found = false;
  for (const auto& m : capture.messages("libquillmar::common")) {
    if (!m.starts_with("Tested nat type: ASYMMETRIC in ")) continue;
    found = true;
    const std::string took = m.substr(std::string("Tested nat type: ASYMMETRIC in ").size());
    // Holds for each unit duration_text can pick, since "s", "ms", "µs" and "ns" all end in "s";
    // the real duration is not predictable here.
    EXPECT_TRUE(took.ends_with("s")) << took;
    EXPECT_EQ(took.find(' '), std::string::npos) << took;
  }
  EXPECT_TRUE(found);
}

TEST_F(NatTest, SkipsOneKeyExchangeMessageButNotTwo) {
  server.script(0, [](const protos::RendezvousEnvelope&) {
    return std::vector{RendezvousTestServer::key_exchange(), RendezvousTestServer::nat_response(40000)};
  });
  server.answer_all(1, 40000);
  EXPECT_TRUE(run_test().value());
  EXPECT_EQ(rig.access->get_nat_type(), cfg::ASYMMETRIC);

  // The first half stored ASYMMETRIC, which would hide whether the second half stores anything.
  rig.access->set_nat_type(cfg::UNKNOWN_NAT);
  server.script(0, [](const protos::RendezvousEnvelope&) {
    return std::vector{RendezvousTestServer::key_exchange(), RendezvousTestServer::key_exchange(),
                       RendezvousTestServer::nat_response(40000)};
  });
  // The first half already connected to server 2, so the check compares with this count and not
  // with zero.
  const int asked = server.accepted(1);
  EXPECT_FALSE(run_test().value());
  EXPECT_EQ(server.accepted(1), asked);  // no reply from server 1: server 2 is not asked
  EXPECT_EQ(rig.access->get_nat_type(), cfg::UNKNOWN_NAT);
}

// Two kinds of missing answer are told apart: silence from server 1 ends the attempt, while a
// decodable but unrelated message lets it go on to server 2. Neither gives a verdict, because one
// of the two ports is missing.
TEST_F(NatTest, ServerTwoIsNotAskedWhenServerOneIsSilentOrAnswersSomethingElse) {
  server.script(0, [](const protos::RendezvousEnvelope&) { return std::vector<protos::RendezvousEnvelope>{}; });
  server.answer_all(1, 40000);
  EXPECT_FALSE(run_test().value());
  EXPECT_EQ(server.accepted(1), 0);

  // Another message is ignored, and the next server is asked.
  server.script(0, [](const protos::RendezvousEnvelope&) {
    return std::vector{protos::RendezvousEnvelope{.payload = protos::NatTestRequest{.serial = 1}}};
  });
  EXPECT_FALSE(run_test().value());
  EXPECT_EQ(server.accepted(1), 1);
}

// Each text is judged by itself, so bad ones are dropped and the good ones around them keep their
// order. In the second row five of seven texts go: the line break, the space, the 256 characters,
// the empty text and the path.
TEST_F(NatTest, AConfigUpdateIsStoredWithHostileServerTextsDropped) {
  struct Case {
    std::vector<std::string> servers;
    std::string stored;
    std::size_t dropped;
  } cases[] = {
      {{"a.example.net:21116", "b.example.net", "[2001:db8::1]:21116", "c_d-e.example.org"},
       "a.example.net:21116,b.example.net,[2001:db8::1]:21116,c_d-e.example.org",
       0},
      {{"good.example.net", "evil.example.net\r\nx=y", "with space.example.net", std::string(256, 'a'), "",
        "x.example.net/path", "ok.example.net"},
       "good.example.net,ok.example.net",
       5},
      {{}, "", 0},
  };
  std::int32_t serial = 10;
  for (const auto& c : cases) {
    capture.clear();
    // A value stored beforehand lets the empty list be seen to remove the option, and not merely
    // to leave it unset.
    rig.access->set_option("rendezvous-servers", "old.example.net");
    // The serial rises from row to row (11, 12, 13), so the check on the stored serial can't be
    // met by the row before.
    const protos::ServerConfigUpdate update{.serial = ++serial, .rendezvous_servers = c.servers};
    // The update is captured by value because the server keeps the script beyond this statement
    // and runs it when the request arrives.
    server.script(0, [update](const protos::RendezvousEnvelope&) {
      return std::vector{RendezvousTestServer::nat_response(40000, update)};
    });
    server.answer_all(1, 40000);
    ASSERT_TRUE(run_test().value());
    EXPECT_EQ(rig.access->get_option("rendezvous-servers"), c.stored);
    EXPECT_EQ(rig.config2().options.contains("rendezvous-servers"), !c.stored.empty());
    EXPECT_EQ(rig.access->get_serial(), serial);
    EXPECT_EQ(capture.contains("Dropped " + std::to_string(c.dropped) +
                               " rendezvous server text(s) of the NAT test reply that are not host[:port]"),
              c.dropped != 0);
  }
  // The longest text that is kept has 255 characters; the table above drops one of 256.
  EXPECT_EQ(std::string(255, 'a').size(), storable_server_texts({std::string(255, 'a')}).front().size());
}

// A refused connection comes back as an error, unlike the plain false of an attempt that connected
// but got no usable ports. The thread logs the error and tries again.
TEST_F(NatTest, AFailedConnectionEndsTheAttemptWithItsError) {
  rig.access->set_option("custom-rendezvous-server", "127.0.0.1:1");
  auto got = run_test();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().text().empty());
}

TEST_F(NatTest, TheThreadBacksOffUntilAnEarlierTypeIsFound) {
  server.answer_all(0, 0);
  server.answer_all(1, 0);
  // At the tenth pause another party seems to find the type. The thread still makes one more
  // attempt, then sees the stored type and ends without pausing: 10 pauses, 11 connections.
  on_sleep = [this] {
    if (pauses.size() == 10) rig.access->set_nat_type(cfg::SYMMETRIC);
  };
  nat_test_thread(env);
  EXPECT_EQ(pauses, (std::vector<long>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
  EXPECT_EQ(server.accepted(0), 11);
  EXPECT_FALSE(running.load());
}

TEST_F(NatTest, TheThreadLogsFailedAttemptsAndEndsOnAVerdict) {
  rig.access->set_option("custom-rendezvous-server", "127.0.0.1:1");
  on_sleep = [this] {
    rig.access->set_option("custom-rendezvous-server", server.server1());
    server.answer_all(0, 40000);
    server.answer_all(1, 40001);
  };
  nat_test_thread(env);
  EXPECT_EQ(pauses, std::vector<long>{1});
  EXPECT_TRUE(has_message_starting("test nat: "));
  EXPECT_EQ(rig.access->get_nat_type(), cfg::SYMMETRIC);
  EXPECT_FALSE(running.load());
}

TEST_F(NatTest, AProxyOrWebSocketMeansSymmetricWithoutAConnection) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"proxy",
       [this] {
         rig.access->set_socks(cfg::Socks5Server{"socks5://127.0.0.1:1", "", ""});
       }},
      {"allow-websocket", [this] { rig.access->set_option("allow-websocket", "Y"); }},
      {"proxy from the IPC peer",
       [this] {
         // The options hold no proxy when the thread starts, so this row passes only if the
         // refresh runs before the proxy check.
         env.refresh_proxy_settings = [this] {
           rig.access->set_socks(cfg::Socks5Server{"http://127.0.0.1:1", "", ""});
         };
       }},
  };
  for (const auto& c : cases) {
    rig.access->set_socks(std::nullopt);
    rig.access->set_option("allow-websocket", "");
    rig.access->set_nat_type(cfg::UNKNOWN_NAT);
    // An empty function is allowed here: the first two rows run without a refresh.
    env.refresh_proxy_settings = nullptr;
    c.setup();
    nat_test_thread(env);
    EXPECT_EQ(rig.access->get_nat_type(), cfg::SYMMETRIC) << c.name;
    EXPECT_FALSE(running.load()) << c.name;
  }
  // Counted over all three rows: the verdict came from the settings alone, with neither a
  // connection nor a pause.
  EXPECT_EQ(server.accepted(0) + server.accepted(1), 0);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(NatTest, OneTestAtATime) {
  server.answer_all(0, 40000);
  server.answer_all(1, 40000);
  // Stands for a test already under way. The second call must return without testing and must not
  // clear a flag it did not set.
  running = true;
  nat_test_thread(env);
  EXPECT_EQ(server.accepted(0), 0);
  EXPECT_TRUE(running.load());  // still the other thread's
  EXPECT_EQ(rig.access->get_nat_type(), cfg::UNKNOWN_NAT);
}

// The first argument is the mode before the change, compared with the mode the options give now; a
// difference starts two threads. With "Y" the mode is false, so passing false starts nothing.
TEST_F(NatTest, RetestStartsBothProbesOnlyWhenTheModeChanged) {
  ProbeEnv probes;
  probes.nat = env;
  int started = 0;
  // The body is counted but never run, so this test looks at the decision alone.
  probes.start_thread = [&](std::function<void()>) -> sys::Result<void> {
    ++started;
    return {};
  };
  // No proxy, no WebSocket: the mode is true.
  retest_network_if_mode_changed(true, probes);
  EXPECT_EQ(started, 0);
  retest_network_if_mode_changed(false, probes);
  EXPECT_EQ(started, 2);
  rig.access->set_option("allow-websocket", "Y");
  retest_network_if_mode_changed(false, probes);
  EXPECT_EQ(started, 2);
  rig.access->set_option("allow-websocket", "y");  // only "Y" counts
  retest_network_if_mode_changed(false, probes);
  EXPECT_EQ(started, 4);
}

TEST_F(NatTest, SpawnedProbesRunTheDiscoveryAndTheTest) {
  ProbeEnv probes;
  probes.nat = env;
  PublicIpv6State ipv6_state;
  probes.ipv6.state = &ipv6_state;
  probes.ipv6.resolver_probe = UdpEndpoint(boost::asio::ip::make_address("2001:db8::53"), 53);
  probes.ipv6.now = [] { return MonotonicClock::now(); };
  int started = 0;
  probes.start_thread = [&](std::function<void()> body) -> sys::Result<void> {
    ++started;
    // Running the body inline means the local state is still alive and the results can be read as
    // soon as the call returns.
    body();  // on this thread, to its end
    return {};
  };
  rig.access->set_option("allow-websocket", "Y");
  retest_network_if_mode_changed(true, probes);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(rig.access->get_nat_type(), cfg::SYMMETRIC);
  EXPECT_TRUE(ipv6_state.value.last_check.has_value());
  EXPECT_EQ(server.accepted(0), 0);
}

TEST(LocalIpText, TheAddressAloneWithoutZone) {
  auto scoped = boost::asio::ip::make_address_v6("fe80::1:2");
  scoped.scope_id(3);
  // Guards the last row: if to_string left the zone out, that row would pass without proving
  // anything.
  ASSERT_NE(boost::asio::ip::address(scoped).to_string(), "fe80::1:2");  // the socket address form has "%3"
  const std::pair<boost::asio::ip::address, const char*> rows[] = {
      {boost::asio::ip::make_address("192.0.2.7"), "192.0.2.7"},
      {boost::asio::ip::make_address("2001:DB8:0:0:0:0:0:1"), "2001:db8::1"},
      {boost::asio::ip::make_address("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1"},
      {boost::asio::ip::make_address("::ffff:192.0.2.7"), "::ffff:192.0.2.7"},
      {scoped, "fe80::1:2"},
  };
  for (const auto& [address, want] : rows) EXPECT_EQ(local_ip_text(address), want);
}

TEST(NatTestPause, GrowsToFiveMinutes) {
  std::vector<long> got;
  std::chrono::seconds d{0};
  // Each result is fed back in: double the pause and add one, so 127 gives 255, and 255 would give
  // 511 but is held at 300.
  for (int i = 0; i < 11; ++i) got.push_back((d = next_nat_test_pause(d)).count());
  EXPECT_EQ(got, (std::vector<long>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
}

TEST(DurationText, LargestUnitWithoutTrailingZeros) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {milliseconds(1250), "1.25s"},
      {milliseconds(340), "340ms"},
      {seconds(2), "2s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {microseconds(12), "12µs"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(0), "0ns"},
      {microseconds(999999), "999.999ms"},
  };
  // The unit is chosen without rounding up: 999999 µs stays "999.999ms" and does not become "1s".
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
}

}  // namespace
}  // namespace libquillmar::common
