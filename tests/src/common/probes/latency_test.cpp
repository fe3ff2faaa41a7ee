// The rendezvous latency test against loopback listeners: the fastest
// reachable server is stored under its listed text, a refusing one counts
// -1, and fewer than two servers do nothing.
#include "src/common/probes/latency.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "libs/platform/uptime_clock.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/address/address.hpp"
#include "tests/src/common/probes/probe_rig.hpp"
#include "tests/support/coroutine_runner.hpp"

namespace libquillmar::common {
namespace {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;
namespace cfg = zeb_common::config;

// Tests of this fixture set the server options, run the latency test through `run()` and read the
// outcome from the configuration store, `targets` and the captured log. `env.connect` notes a
// target before it connects, which shows how many servers were tried and with which port. `delays`
// makes one loopback server answer later than another.
class LatencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.options = rig.access.get();
    env.now = [] { return sys::uptime_now(); };
    // The real connection, after a delay of the test's choosing per target.
    env.connect =
        [this](std::string target) -> asio::awaitable<zeb_common::IoResult<zeb_common::stream::MessageStream>> {
      targets.push_back(target);
      // The captured `this` lives in the lambda object, not in the coroutine frame, so
      // `env.connect` must outlive the coroutines it started.
      asio::steady_timer wait(co_await asio::this_coro::executor);
      // `operator[]` gives a target without an entry a delay of zero, so it is tried at once.
      wait.expires_after(delays[target]);
      co_await wait.async_wait(asio::use_awaitable);
      auto stream_env = rig.stream_env();
      co_return co_await zeb_common::socket_client::connect_stream(std::move(stream_env), target, CONNECT_TIMEOUT_MS);
    };
  }
  void use_servers(const std::vector<std::string>& servers) {
    std::string list;
    for (const auto& s : servers) list += (list.empty() ? "" : ",") + s;
    rig.store->with_config2([](cfg::Config2& c) { c.serial = 4; });
    rig.access->set_option("rendezvous-servers", list);
  }
  void run() { test_support::run_until_idle(test_rendezvous_servers(env)); }
  std::string listening() {
    // Nothing accepts on this socket: the kernel completes the handshake from the backlog, which
    // is enough for a connect to succeed. Keeping the descriptor in `listeners` keeps the port
    // open for the whole test.
    listeners.push_back(probes_test::listen_on(0));
    return "127.0.0.1:" + std::to_string(probes_test::port_of(listeners.back().get()));
  }
  // A port that refuses: bound, never listening.
  std::string refusing() {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const auto port = probes_test::port_of(fd.get());
    // The port stays bound as long as the descriptor is held, so no other socket can start
    // listening there meanwhile. The port number must be read before this move.
    listeners.push_back(std::move(fd));
    return "127.0.0.1:" + std::to_string(port);
  }

  probes_test::OptionsRig rig;
  LatencyEnv env;
  std::vector<sys::UniqueFd> listeners;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<std::string> targets;
  zlog::Capture capture;
};

TEST_F(LatencyTest, TheFastestReachableServerIsStored) {
  const auto slow = listening(), fast = listening(), down = refusing();
  // The slow server is listed first, so taking the first in the list would store the wrong one.
  delays[slow] = std::chrono::milliseconds(300);
  delays[fast] = std::chrono::milliseconds(20);
  use_servers({slow, fast, down});
  run();
  EXPECT_EQ(rig.config2().rendezvous_server, fast);
  EXPECT_EQ(targets.size(), 3u);
  EXPECT_FALSE(rig.access->max_server_latency().has_value());  // emptied when the run ended
  bool refused_recorded = false;
  for (const auto& m : capture.messages()) {
    if (m.find("\"" + down + "\": -1") != std::string::npos) refused_recorded = true;
  }
  EXPECT_TRUE(refused_recorded);
}

TEST_F(LatencyTest, EveryServerDownKeepsTheStoredOne) {
  rig.store->with_config2([](cfg::Config2& c) { c.rendezvous_server = "kept.example.net:21116"; });
  use_servers({refusing(), refusing()});
  run();
  EXPECT_EQ(rig.config2().rendezvous_server, "kept.example.net:21116");
  // Both servers were tried, so the stored one was not kept merely because the run returned early.
  EXPECT_EQ(targets.size(), 2u);
}

TEST_F(LatencyTest, TheTargetGetsTheDefaultPortButTheListedTextIsTheKey) {
  // A text without a port is tried on the rendezvous port.
  use_servers({"unreachable.invalid", "192.0.2.10", listening()});
  // Replaces the fixture's connection, so neither the unresolvable name nor the outside address is
  // contacted.
  env.connect = [this](std::string target) -> asio::awaitable<zeb_common::IoResult<zeb_common::stream::MessageStream>> {
    targets.push_back(target);
    co_return zeb_common::io_error(zeb_common::IoErrorKind::ConnectionRefused, "refused");
  };
  run();
  // Stops the test here, as the indexes below would otherwise run past the end.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "unreachable.invalid:21116");
  EXPECT_EQ(targets[1], "192.0.2.10:21116");
}

TEST_F(LatencyTest, FewerThanTwoServersDoNothing) {
  for (const auto& servers : {std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1:1"}}) {
    rig.access->set_option("custom-rendezvous-server", servers.empty() ? "" : servers.front());
    // A latency recorded beforehand tells a run that returned at once from one that first cleared
    // the table.
    rig.access->update_server_latency("earlier.example.net", 5);
    run();
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(rig.access->max_server_latency(), 5);  // not even reset
    rig.access->reset_server_latencies();
  }
}

TEST(ElapsedMicros, WholeMicrosecondsAndNeverBelowZero) {
  using namespace std::chrono;
  // The difference is 2499999 ns, which is cut to 2499 µs and not rounded up to 2500.
  EXPECT_EQ(elapsed_micros(nanoseconds(1000), nanoseconds(2500999)), 2499);
  EXPECT_EQ(elapsed_micros(seconds(1), seconds(3) + nanoseconds(1999)), 2000001);
  // An end before the start gives 0, not -1000000.
  EXPECT_EQ(elapsed_micros(seconds(5), seconds(4)), 0);
}

}  // namespace
}  // namespace libquillmar::common
