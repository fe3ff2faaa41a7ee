// Public IPv6 discovery: single STUN queries and the race against our own
// responder (odd answers, silence) and Debian's coturn on loopback, the 60 s
// throttle on a fake clock, and the local probe in network namespaces of the
// test's own with documentation (2001:db8::) and unique-local (fd00::)
// addresses.
#include "src/common/probes/public_ipv6.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "libs/zeb_common/src/lib/log.hpp"
#include "tests/src/common/probes/stun_peer.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/temp_dir.hpp"

// Passed to `posix_spawn` below, so the STUN server process inherits the test's environment.
extern char** environ;

namespace libquillmar::common {
namespace {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;
using namespace std::chrono_literals;
using probes_test::address_attribute;
using probes_test::Bytes;
using probes_test::stun_message;
using probes_test::StunResponder;
using test_support::run_until_idle;

// Answers every request with `mapped` in the given attribute form.
StunResponder::Script answer_with(UdpEndpoint mapped, bool xored) {
  return [mapped, xored](const StunResponder::Request& r, StunResponder& s) {
    // The answer repeats the request's transaction, which ties it to the query; the XOR form of an
    // IPv6 address also needs it for its mask.
    s.reply(stun_message(0x0101, r.transaction(), {address_attribute(mapped, xored, r.transaction())}), r.from);
  };
}

// One discovery with its race awaited on the same runtime; whether it ran.
asio::awaitable<void> discover_and_join(Ipv6Env env, bool& ran) {
  // An empty result means that no discovery ran, as when the last one was too recent. Otherwise
  // the race is still going on and is joined below, so its outcome is in place when `discover`
  // returns.
  auto race = co_await discover_public_ipv6(std::move(env));
  ran = race.has_value();
  if (race) co_await race->join();
}
bool discover(const Ipv6Env& env) {
  bool ran = false;
  run_until_idle(discover_and_join(env, ran));
  return ran;
}

// Debian's STUN server on one address, with its files in a directory of ours.
class Coturn {
 public:
  explicit Coturn(const std::string& address) {
    // Each early return leaves `pid_` at -1, so `started()` is false and the destructor has
    // nothing to stop.
    if (!std::filesystem::exists("/usr/bin/turnserver")) return;
    auto probe = probes_test::udp_socket(address.c_str());
    if (!probe.valid()) return;
    port_ = probes_test::local_endpoint(probe.get()).port();
    // The probe socket was bound just to learn a free port. It must be closed before the server
    // starts, or the server could not bind the same port.
    probe.reset();
    const std::string port = std::to_string(port_), db = (dir_ / "turndb").string(), log = (dir_ / "turn.log").string(),
                      pid = (dir_ / "turn.pid").string();
    std::vector<std::string> args{"/usr/bin/turnserver",
                                  "-n",
                                  "--listening-ip=" + address,
                                  "--listening-port=" + port,
                                  "--stun-only",
                                  "--no-cli",
                                  "--no-tls",
                                  "--no-dtls",
                                  "--db=" + db,
                                  "--log-file=" + log,
                                  "--pidfile=" + pid,
                                  "--no-stdout-log"};
    // These pointers lead into the strings of `args`, which must not change until the process is
    // spawned. The array has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Success means that the process exists, not that it is listening yet, so the tests try
    // several times.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    server_ = "[" + address + "]:" + port;
  }
  ~Coturn() {
    // A pid of -1 must not reach `kill`, where it would mean every process we may signal. Waiting
    // for the child also makes sure it has ended before `dir_` is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  const std::string& server() const { return server_; }
  unsigned short port() const { return port_; }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string server_;
};

// `query` makes one STUN exchange, `stun_ipv6_race` asks several servers, and `discover` and
// `public_ipv6_thread` run the local probe as well. The outcome is read from `stored()` and the
// captured log. `now` stands still until a test moves it, so the throttle is tested without
// waiting, while the time limits of queries and races run in real time.
class PublicIpv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!responder.ready()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
    env.state = &state;
    env.resolver_probe = probes_test::endpoint("2001:db8::53", 53);
    env.now = [this] { return now; };
    // Shorter than the 5 s default, so a race against a silent server ends soon.
    env.race_bound = 1500ms;
  }
  std::optional<UdpEndpoint> stored() {
    // Taken under the state's own lock and returned as a copy.
    std::lock_guard lock(state.mutex);
    return state.value.public_addr;
  }
  sys::Result<std::pair<UdpEndpoint, std::string>> query(const std::string& server) {
    return run_until_idle(stun_query_ipv6(server, env));
  }

  StunResponder responder;
  PublicIpv6State state;
  Ipv6Env env;
  MonotonicClock::time_point now = MonotonicClock::time_point(1000h);
  zlog::Capture capture;
};

TEST_F(PublicIpv6Test, QueryTakesTheMappedAddressOfOurAnswer) {
  const auto mapped = probes_test::endpoint("2001:db8::1:2", 51000);
  struct Case {
    const char* name;
    StunResponder::Script script;
  } cases[] = {
      {"xor-mapped", answer_with(mapped, true)},
      {"mapped only", answer_with(mapped, false)},
      {"another transaction first",
       [mapped](const StunResponder::Request& r, StunResponder& s) {
         // This is not the transaction of the request, so the answer that carries it must be
         // passed over. It names 2001:db8::66, which would turn up in the result if it were taken.
         const Bytes wrong(12, 0xee);
         s.reply(
             stun_message(0x0101, wrong, {address_attribute(probes_test::endpoint("2001:db8::66", 1), true, wrong)}),
             r.from);
         answer_with(mapped, true)(r, s);
       }},
      {"another source first",
       [mapped](const StunResponder::Request& r, StunResponder& s) {
         const auto t = r.transaction();
         // The transaction is right, but the datagram comes from a socket other than the one that
         // was asked, so it must not count.
         s.reply_from_other(
             stun_message(0x0101, t, {address_attribute(probes_test::endpoint("2001:db8::66", 1), true, t)}), r.from);
         // The two answers leave from different sockets; the pause makes sure that the stray one
         // arrives first.
         std::this_thread::sleep_for(50ms);
         answer_with(mapped, true)(r, s);
       }},
  };
  for (const auto& c : cases) {
    responder.script(c.script);
    auto got = query(responder.server());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->first, mapped) << c.name;  // with the port the server saw
    EXPECT_EQ(got->second, responder.server()) << c.name;
  }
}

TEST_F(PublicIpv6Test, QueryFailures) {
  // The responder's port on the IPv4 loopback address. It gives no IPv6 address to send to, so the
  // query fails at resolving and needs no script.
  const std::string v4_server = "127.0.0.1:" + std::to_string(responder.port());
  struct Case {
    const char* name;
    std::string server;
    StunResponder::Script script;
    std::string error;
  } cases[] = {
      {"IPv4 answer", responder.server(), answer_with(probes_test::endpoint("192.0.2.7", 4000), true),
       "STUN server returned non-IPv6 address: 192.0.2.7:4000"},
      {"no address in our answer", responder.server(),
       [](const StunResponder::Request& r, StunResponder& s) {
         s.reply(stun_message(0x0101, r.transaction(), {}), r.from);
       },
       "invalid STUN response: no mapped address"},
      {"IPv4 only server", v4_server, nullptr, "Failed to resolve STUN ipv6 server address: " + v4_server},
  };
  for (const auto& c : cases) {
    responder.script(c.script);
    const auto start = std::chrono::steady_clock::now();
    auto got = query(c.server);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    // An unusable answer to our own transaction ends the query at once. Waiting for another would
    // last at least until the next request, which is due after 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name << ": no second datagram is awaited";
  }
}

TEST_F(PublicIpv6Test, SilentServerGetsARequestEverySecondUntilTheBound) {
  // Requests go out at 0, 1 and 2 s; the fourth would be due at 3 s, after the bound.
  env.query_bound = 2500ms;
  auto got = query(responder.server());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, sys::ErrorKind::TimedOut);
  const auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 3u);                   // at once, after 1 s and after 2 s
  EXPECT_EQ(requests[0].bytes, requests[2].bytes);  // the same transaction each time
}

TEST_F(PublicIpv6Test, RaceStoresTheFirstAnswerWithPortZero) {
  responder.script(answer_with(probes_test::endpoint("2001:db8::5", 61000), true));
  StunResponder never_asked;
  // The first entry fails because it has no IPv6 address, which must not end the race. The second
  // starts with "turn:" and must be skipped, which `never_asked` confirms by receiving nothing.
  env.stun_servers = {"stun:127.0.0.1:9", "turn:" + never_asked.server(), "stun:" + responder.server()};
  run_until_idle(stun_ipv6_race(env));
  // The server reported port 61000, but the address is stored with port 0.
  EXPECT_EQ(stored(), probes_test::endpoint("2001:db8::5", 0));
  EXPECT_TRUE(
      capture.contains("Found public IPv6 address via STUN server " + responder.server() + ": [2001:db8::5]:0"));
  EXPECT_TRUE(never_asked.requests().empty());
}

TEST_F(PublicIpv6Test, RaceOutcomesLeaveAnEarlierAddress) {
  const auto earlier = probes_test::endpoint("2001:db8::e", 0);
  state.value.public_addr = earlier;
  // Every query fails: the last failure is logged.
  env.stun_servers = {"stun:127.0.0.1:9"};
  run_until_idle(stun_ipv6_race(env));
  EXPECT_TRUE(
      capture.contains("Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: 127.0.0.1:9"));
  // Silence until the bound.
  env.stun_servers = {"stun:" + responder.server(), "stun:127.0.0.1:9"};
  // The second server fails at once, yet the race goes on waiting for the silent one. So the
  // message about the bound is logged here, and not that failure.
  run_until_idle(stun_ipv6_race(env));
  EXPECT_TRUE(capture.contains("No STUN server answered for IPv6 within 1500ms"));
  EXPECT_EQ(stored(), earlier);
}

TEST_F(PublicIpv6Test, SilenceIsBoundedByFiveSecondsWithARequestEverySecond) {
  // Takes the default bound from a fresh `Ipv6Env`, since SetUp shortened it.
  env.race_bound = Ipv6Env().race_bound;
  env.stun_servers = {"stun:" + responder.server()};
  const auto start = std::chrono::steady_clock::now();
  run_until_idle(stun_ipv6_race(env));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(capture.contains("No STUN server answered for IPv6 within 5000ms"));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);  // the abandoned query does not run on to its own bound
  const auto requests = responder.requests().size();
  // Requests at 0, 1, 2, 3 and 4 s make five. A sixth is due just as the 5 s run out and may or
  // may not be sent.
  EXPECT_GE(requests, 5u);
  EXPECT_LE(requests, 6u);
}

TEST_F(PublicIpv6Test, CoturnAnswersTheRace) {
  Coturn coturn("::1");
  if (!coturn.started()) GTEST_SKIP() << "Debian's coturn (/usr/bin/turnserver) is not installed";
  env.stun_servers = {"stun:" + coturn.server()};
  // The server may not be listening at first, so a race that finds nothing is run again, up to 30
  // times.
  for (int attempt = 0; attempt < 30 && !stored(); ++attempt) {
    std::this_thread::sleep_for(100ms);  // until coturn listens
    run_until_idle(stun_ipv6_race(env));
  }
  ASSERT_TRUE(stored().has_value()) << "coturn did not answer";
  // The query travels over loopback, so the address the server saw is ::1.
  EXPECT_EQ(*stored(), probes_test::endpoint("::1", 0));
}

TEST_F(PublicIpv6Test, OneDiscoveryPerMinute) {
  // With no servers to ask, the race ends quickly and the test is about the throttle alone.
  env.stun_servers = {};
  ASSERT_TRUE(discover(env));  // the probe and race ran (and failed)
  capture.clear();
  // Counted from the first check, the clock stands at +59 s, then at -61 s and at last at +60 s.
  // The first two are refused and the third is allowed, so exactly one minute is enough.
  now += 59s;
  EXPECT_FALSE(discover(env));
  now -= 120s;  // a clock before the last check
  EXPECT_FALSE(discover(env));
  EXPECT_TRUE(capture.records().empty());
  now += 121s;
  EXPECT_TRUE(discover(env));
}

// Runs `body` on a thread of its own in a new network namespace set up by
// `commands` (run with ip(8) inside it).
struct Netns {
  static std::optional<std::string> run(const std::vector<std::string>& commands, const std::function<void()>& body) {
    std::optional<std::string> failure;
    std::thread t([&] {
      // `unshare` changes the calling thread alone, which is why this runs on a thread of its own:
      // the rest of the test process keeps its network.
      if (::unshare(CLONE_NEWNET) != 0) {
        failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
      }
      for (const auto& c : commands) {
        // The child process inherits this thread's namespace, so `ip` sets up the new one. The
        // first command that fails ends the thread before `body` runs.
        if (std::system(("/usr/sbin/ip " + c + " >/dev/null 2>&1").c_str()) != 0) {
          failure = "ip " + c + " failed";
          return;
        }
      }
      body();
    });
    // `failure` is written on the other thread and read after the join, so it needs no lock. An
    // empty result means that `body` ran.
    t.join();
    return failure;
  }
};

std::vector<std::string> namespace_with(const std::vector<std::string>& addresses, bool default_route) {
  // A veth interface has a carrier when its peer is up as well, so both ends are brought up before
  // `d0` gets its addresses.
  std::vector<std::string> c{"link set lo up", "link add d0 type veth peer name d1", "link set d1 up",
                             "link set d0 up"};
  // `nodad` leaves out duplicate address detection, so the address can be used at once and is not
  // tentative for a while.
  for (const auto& a : addresses) c.push_back("-6 addr add " + a + " dev d0 nodad");
  // A default route without a gateway is enough for the kernel to choose a source address on `d0`.
  // One address with a route makes six commands in all.
  if (default_route) c.push_back("-6 route add default dev d0");
  return c;
}

TEST_F(PublicIpv6Test, LocalProbeKeepsOnlyAGlobalSourceAddress) {
  // Without STUN servers, any address that gets stored comes from the local probe.
  env.stun_servers = {};
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    bool route;
    std::optional<UdpEndpoint> stored;
    std::string message;
  } cases[] = {
      {"documentation range",
       {"2001:db8::2/64"},
       true,
       probes_test::endpoint("2001:db8::2", 0),
       "Found public IPv6 address locally: [2001:db8::2]:0"},
      {"unique local", {"fd00::2/64"}, true, std::nullopt, ""},
      {"no route", {}, false, std::nullopt, "Failed to bind IPv6 socket: "},
  };
  for (const auto& c : cases) {
    // This clears the time of the last check too. The fake clock does not move between cases, so
    // the throttle would otherwise refuse every case after the first.
    state.value = {};
    capture.clear();
    // The discovery runs inside the namespace, so it sees the addresses and routes of this case
    // and not those of the machine.
    auto failure = Netns::run(namespace_with(c.addresses, c.route), [&] { discover(env); });
    if (failure) {
      QM_SKIP_WITHOUT_PRIVILEGE("network namespaces unavailable: " << *failure);
    }
    EXPECT_EQ(stored(), c.stored) << c.name;
    bool seen = false;
    for (const auto& m : capture.messages("libquillmar::common")) {
      if (m.starts_with("Found public IPv6 address locally") || m.starts_with("Failed to bind IPv6 socket"))
        seen = seen || (!c.message.empty() && m.starts_with(c.message));
    }
    EXPECT_EQ(seen, !c.message.empty()) << c.name;
  }
}

TEST_F(PublicIpv6Test, TheStunAnswerReplacesTheLocalAddressAndAFailedRaceKeepsIt) {
  std::optional<UdpEndpoint> after_answer, after_silence;
  // The namespace has two addresses: 2001:db8::2 is the one the local probe finds, and fd00::2 is
  // where the STUN server listens. The stored address therefore shows which of the two steps wrote
  // it.
  auto failure = Netns::run(namespace_with({"2001:db8::2/64", "fd00::2/64"}, true), [&] {
    Coturn coturn("fd00::2");
    if (!coturn.started()) return;
    env.stun_servers = {"stun:" + coturn.server()};
    // Until the server listens, a pass ends with the local address stored, so the loop waits for
    // the very address that STUN reports.
    for (int attempt = 0; attempt < 30 && after_answer != probes_test::endpoint("fd00::2", 0); ++attempt) {
      std::this_thread::sleep_for(100ms);
      // The fake clock stands still, so the throttle would refuse each pass after the first
      // without this.
      state.value.last_check.reset();
      public_ipv6_thread(env);
      after_answer = stored();
    }
    // It has no script, so it takes requests and leaves them unanswered.
    StunResponder silent("fd00::2");
    env.stun_servers = {"stun:" + silent.server()};
    env.race_bound = 300ms;
    // Moves the clock on by the full minute, so the throttle lets this discovery run.
    now += 60s;
    // The local probe first replaces fd00::2 with 2001:db8::2; the race then ends without an
    // answer and leaves that in place.
    public_ipv6_thread(env);
    after_silence = stored();
  });
  if (failure) {
    QM_SKIP_WITHOUT_PRIVILEGE("network namespaces unavailable: " << *failure);
  }
  if (!std::filesystem::exists("/usr/bin/turnserver")) GTEST_SKIP() << "Debian's coturn is not installed";
  EXPECT_EQ(after_answer, probes_test::endpoint("fd00::2", 0));
  EXPECT_TRUE(capture.contains("Found public IPv6 address locally: [2001:db8::2]:0"));
  // The race that found nothing leaves what the local probe stored before it.
  EXPECT_EQ(after_silence, probes_test::endpoint("2001:db8::2", 0));
}

}  // namespace
}  // namespace libquillmar::common
