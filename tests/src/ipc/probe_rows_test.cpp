// The rows that hand over to the network probes: the re-test after options
// and proxy writes (also when the write's handling is abandoned) and the
// rendezvous latency test.
#include <gtest/gtest.h>

#include <chrono>

#include "libs/zeb_common/src/config/options.hpp"
#include "src/server/option_side_effects.hpp"
#include "tests/src/ipc/handler_rig.hpp"

using namespace handler_test;
namespace cfg = zeb_common::config;
namespace srv = libquillmar::server;
namespace d = libquillmar::ipc::data;
using ipc::Data;

namespace {

class ProbeRows : public HandlerRig {
 protected:
  void SetUp() override {
    // The base goes first, so that the hooks assigned below are not overwritten by its setup.
    HandlerRig::SetUp();
    // The flag is process-wide; clearing it ensures that a true seen later was set by this test.
    srv::RENDEZVOUS_RESTART_FLAGS()[0].store(false);
    // Reads the member at call time, so a test can change mode_before between requests without
    // installing a new hook.
    hooks_.no_socks_no_websocket = [this] { return mode_before; };
    hooks_.retest_network = [this](bool previous) {
      retests.push_back(previous);
      // Samples the restart flag during the re-test, to show which of the two came first.
      restarted_at_retest.push_back(srv::RENDEZVOUS_RESTART_FLAGS()[0].load());
    };
    hooks_.start_rendezvous_latency_test = [this] { ++latency_tests; };
  }
  bool mode_before = true;
  std::vector<bool> retests;
  std::vector<bool> restarted_at_retest;
  int latency_tests = 0;
};

TEST_F(ProbeRows, WritesRetestWithTheModeFromBeforeThem) {
  const cfg::Socks5Server proxy{"socks5://127.0.0.1:1080", "", ""};
  // The proxy write uses false where the others use true, so a hook fed a constant would fail.
  // Socks holding an empty Socks5Server is a write that clears the proxy, whereas Socks{} only
  // queries.
  struct Case {
    const char* name;
    Data request;
    bool mode_before;
    std::size_t retests;
  } cases[] = {
      {"options write", Data(d::Options{std::map<std::string, std::string>{{"allow-websocket", "Y"}}}), true, 1},
      {"proxy write", Data(d::Socks{proxy}), false, 1},
      {"proxy cleared", Data(d::Socks{cfg::Socks5Server{}}), true, 1},
      {"options query", Data(d::Options{}), true, 0},
      {"proxy query", Data(d::Socks{}), true, 0},
      {"configuration query", Data(d::SyncConfig{}), true, 0},
  };
  for (const auto& c : cases) {
    retests.clear();
    mode_before = c.mode_before;
    handle(c.request);
    // Has to be fatal, because the next line indexes retests[0].
    ASSERT_EQ(retests.size(), c.retests) << c.name;
    if (c.retests) EXPECT_EQ(retests[0], c.mode_before) << c.name;
  }
}

TEST_F(ProbeRows, OptionsWriteRetestsBeforeItsOtherSideEffects) {
  handle(Data(d::Options{std::map<std::string, std::string>{{"api-server", "x"}}}));
  // The flag was false during the re-test and is true once handling ends, so the restart request
  // came after the re-test.
  EXPECT_EQ(restarted_at_retest, std::vector<bool>{false});
  EXPECT_TRUE(srv::RENDEZVOUS_RESTART_FLAGS()[0].load());
}

TEST_F(ProbeRows, AbandonedOptionsWriteStillRetests) {
  handle_abandoned(Data(d::Options{std::map<std::string, std::string>{{"allow-websocket", "Y"}}}),
                   [this] { EXPECT_TRUE(retests.empty()); });
  EXPECT_EQ(retests, std::vector<bool>{true});
}

TEST_F(ProbeRows, TestRendezvousServerStartsTheLatencyTestWithoutAReply) {
  EXPECT_TRUE(handle(Data(d::TestRendezvousServer{})).empty());
  EXPECT_EQ(latency_tests, 1);
  EXPECT_TRUE(retests.empty());
}

// Uses no rig, and checks only that the default hooks are set without calling them, so no probe is
// started.
TEST(ProbeRowsProcess, TheRealHooksReachTheProbes) {
  auto hooks = ipc::default_handler_hooks([] { return std::string("tester"); });
  EXPECT_TRUE(hooks.retest_network);
  EXPECT_TRUE(hooks.start_rendezvous_latency_test);
}

}  // namespace
