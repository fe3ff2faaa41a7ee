// WEBRTC_IO_RUNTIME and the background closes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/webrtc/runtime.hpp"
#include "tests/support/webrtc_rig.hpp"

namespace {

using namespace webrtc_test;
namespace zlog = zeb_common::log;

// Both calls must give the same pointer, so the runtime is made once for the process and handed
// out again.
TEST(WebRtcRuntime, TheProcessRuntimeIsBuiltOnceWithOneWorkerPerProcessor) {
  auto* runtime = webrtc::webrtc_io_runtime();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(webrtc::webrtc_io_runtime(), runtime);
  // hardware_concurrency() may return 0 when the count is unknown, so at least one worker is
  // expected.
  const auto processors = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(runtime->thread_count(), processors);
  EXPECT_TRUE(eventually([&] { return threads_named("webrtc-io") == static_cast<int>(processors); }));
  // The process context runs on this build's stack, one for the process.
  EXPECT_NE(webrtc::process_webrtc_context().stack, nullptr);
  EXPECT_EQ(webrtc::process_webrtc_stack(), webrtc::process_webrtc_stack());
}

// The thread starter given to webrtc_io_runtime_new returns EAGAIN and starts nothing, so the
// build fails. The cell keeps that null result: the second get() does not call the builder again,
// which leaves builds at 1 and a single error line in the log.
TEST(WebRtcRuntime, AFailedBuildIsLoggedOnceAndTheRuntimeStaysAbsent) {
  zlog::Capture capture;
  int builds = 0;
  webrtc::RuntimeCell cell([&] {
    ++builds;
    return webrtc::webrtc_io_runtime_new([](std::string, std::function<void()>) -> sys::Result<void> {
      return sys::fail(sys::Error::from_errno(EAGAIN));
    });
  });
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(capture.messages("zeb_common::webrtc"),
            (std::vector<std::string>{
                "failed to build the WebRTC I/O runtime: Resource temporarily unavailable (os error 11)"}));
  EXPECT_EQ(capture.records().at(0).level, zlog::Level::Error);

  // Without a runtime a close is skipped and a held permit comes back at once.
  zeb_common::async::Semaphore gate(1);
  // The gate has one permit and this takes it. The move hands it to spawn_webrtc_close, so a count
  // back at 1 while the local variable is still in scope shows that the call itself let go of it.
  auto permit = gate.try_acquire();
  webrtc::spawn_webrtc_close(nullptr, nullptr, std::move(*permit));
  EXPECT_EQ(gate.available_permits(), 1u);
}

TEST(WebRtcRuntime, CloseFailuresAreDebugLines) {
  Rig rig;
  zlog::Capture capture;
  auto pair = rig.open_pair();
  // Two closes of one peer connection are harmless.
  rig.run(webrtc::webrtc_close_task(pair.offer.peer_connection(), std::nullopt));
  rig.run(webrtc::webrtc_close_task(pair.offer.peer_connection(), std::nullopt));
  EXPECT_TRUE(rig.peer(pair.offer)->is_closed());
  for (const auto& m : capture.messages("zeb_common::webrtc")) EXPECT_FALSE(m.starts_with("WebRTC close failed")) << m;

  // The close task runs to its end although the close fails, and the error shows up only as a log
  // line.
  rig.peer(pair.answer)->fail_close();
  rig.run(webrtc::webrtc_close_task(pair.answer.peer_connection(), std::nullopt));
  EXPECT_TRUE(capture.contains("WebRTC close failed: fake close failure"));

  // The handler given to a refused channel reports a failed close.
  auto lonely = std::make_shared<fake::FakeChannel>(rig.fake, "refused", fake::FakeChannelOptions{false, {}, {}});
  lonely->fail_close();
  auto channel = webrtc::Channel::adopt(lonely, webrtc::EventBridge(rig.runtime.get()));
  // close_rejected_channel returns the handler, and the trailing parentheses run it at once. The
  // log is checked straight after without polling, so the failure must be logged before the
  // handler returns.
  webrtc::close_rejected_channel(channel)();
  EXPECT_TRUE(capture.contains("failed to close rejected data channel: fake channel close failure"));
  for (const auto& r : capture.records()) {
    if (r.message.find("close failed") != std::string::npos || r.message.starts_with("failed to close")) {
      EXPECT_EQ(r.level, zlog::Level::Debug) << r.message;
    }
  }
}

}  // namespace
