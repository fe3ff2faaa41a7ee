// The gate that holds a webrtcbin peer's channel events until its DTLS peer
// was checked, and its bound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/zeb_common/src/webrtc/gst/check_gate.hpp"

namespace {

namespace gst = zeb_common::webrtc::gst;
using gst::CheckGate;
using zeb_common::webrtc::MAX_QUEUED_RECEIVE_BYTES;

TEST(GstStackCheckGate, EventsWaitForTheCheckAndRunInOrderOnceItPassed) {
  CheckGate gate;
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) {
    std::function<void()> event = [&ran, i] { ran.push_back(i); };
    EXPECT_EQ(gate.admit(event, 10), CheckGate::Admit::Held);
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(gate.state(), CheckGate::State::Pending);
  for (auto& event : gate.pass()) event();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.state(), CheckGate::State::Passed);
  std::function<void()> later = [&ran] { ran.push_back(3); };
  EXPECT_EQ(gate.admit(later, MAX_QUEUED_RECEIVE_BYTES + 1), CheckGate::Admit::Run);  // no bound once passed
  EXPECT_EQ(gate.held_bytes(), 0u);
}

TEST(GstStackCheckGate, HoldingMoreThanTheInboxBoundFailsTheCheckAndDropsWhatIsHeld) {
  struct Row {
    const char* what;
    std::vector<std::uint64_t> held;  // admitted and held
    std::uint64_t last;               // then this one passes the bound
  };
  const std::uint64_t max = MAX_QUEUED_RECEIVE_BYTES;
  const Row rows[] = {
      {"one message of the whole bound, then an empty one", {max}, 0},
      {"messages up to the whole bound, then one byte", {max - 100, 100}, 1},
      {"one byte more than is left", {max - 100}, 101},
      {"a message over the bound alone", {}, max + 1},
      {"empty messages count at the least", std::vector<std::uint64_t>(max / gst::MIN_HELD_EVENT_BYTES, 0), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CheckGate gate;
    auto token = std::make_shared<int>(0);  // one copy per held event
    bool ran = false;
    for (std::uint64_t bytes : row.held) {
      std::function<void()> event = [token, &ran] { ran = true; };
      ASSERT_EQ(gate.admit(event, bytes), CheckGate::Admit::Held);
    }
    EXPECT_EQ(token.use_count(), static_cast<long>(row.held.size()) + 1);
    std::function<void()> last = [token, &ran] { ran = true; };
    EXPECT_EQ(gate.admit(last, row.last), CheckGate::Admit::Overflowed);
    EXPECT_EQ(gate.state(), CheckGate::State::Failed);
    EXPECT_EQ(gate.held_bytes(), 0u);
    last = nullptr;
    EXPECT_EQ(token.use_count(), 1);  // everything held is gone
    std::function<void()> after = [&ran] { ran = true; };
    EXPECT_EQ(gate.admit(after, 0), CheckGate::Admit::Dropped);
    EXPECT_FALSE(ran);
  }
}

TEST(GstStackCheckGate, AFailedCheckDropsWhatIsHeld) {
  CheckGate gate;
  auto token = std::make_shared<int>(0);
  std::function<void()> event = [token] {};
  ASSERT_EQ(gate.admit(event, 1), CheckGate::Admit::Held);
  EXPECT_EQ(gate.held_bytes(), gst::MIN_HELD_EVENT_BYTES);
  gate.fail();
  EXPECT_EQ(token.use_count(), 1);
  std::function<void()> later = [] {};
  EXPECT_EQ(gate.admit(later, 1), CheckGate::Admit::Dropped);
}

}  // namespace
