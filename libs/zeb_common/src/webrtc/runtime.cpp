/*
 * Supplies the I/O runtime for WebRTC work and closes peer connections and refused channels in the
 * background. webrtc_io_runtime keeps one RuntimeCell for the process, and the runtime it yields,
 * which may be null, can be passed to spawn_webrtc_close. The close task owns its peer connection
 * and optional permit until the close has finished.
 */
#include "libs/zeb_common/src/webrtc/runtime.hpp"

#include <thread>

#include "libs/zeb_common/src/lib/log.hpp"

namespace zeb_common::webrtc {
namespace {

constexpr std::string_view TARGET = "zeb_common::webrtc";

}  // namespace

RuntimeBuild webrtc_io_runtime_new(async::IoRuntime::ThreadStarter start_thread) {
  async::IoRuntime::Options options;
  options.thread_name = "webrtc-io";
  options.threads = std::thread::hardware_concurrency();
  options.log_target = std::string(TARGET);
  options.start_thread = std::move(start_thread);
  return async::IoRuntime::build(std::move(options));
}

async::IoRuntime* RuntimeCell::get() {
  // Callers that arrive during the first build wait for it here. A build that returns an error
  // still completes the call, so later calls give null without another try.
  std::call_once(once_, [this] {
    auto built = build_();
    if (built) {
      runtime_ = std::move(*built);
    } else {
      log::error(TARGET, "failed to build the WebRTC I/O runtime: {}", built.error().message);
    }
  });
  return runtime_.get();
}

async::IoRuntime* webrtc_io_runtime() {
  static auto* cell = new RuntimeCell([] { return webrtc_io_runtime_new(); });
  return cell->get();
}

boost::asio::awaitable<void> webrtc_close_task(std::shared_ptr<PeerConnection> peer_connection,
                                               std::optional<async::Permit> permit) {
  auto closed = co_await await_close(peer_connection);
  if (!closed) log::debug(TARGET, "WebRTC close failed: {}", closed.error().message);
  // Held across the co_await above, so the permit comes back only when the close is done, whether
  // it succeeded or failed.
  permit.reset();
}

void spawn_webrtc_close(async::IoRuntime* runtime, std::shared_ptr<PeerConnection> peer_connection) {
  if (!runtime) return;
  runtime->spawn(webrtc_close_task(std::move(peer_connection), std::nullopt));
}

void spawn_webrtc_close(async::IoRuntime* runtime, std::shared_ptr<PeerConnection> peer_connection,
                        async::Permit permit) {
  if (!runtime) return;  // the permit goes back now
  std::optional<async::Permit> held(std::move(permit));
  runtime->spawn(webrtc_close_task(std::move(peer_connection), std::move(held)));
}

std::function<void()> close_rejected_channel(std::shared_ptr<Channel> channel) {
  return [channel] {
    if (auto closed = channel->close(); !closed)
      log::debug(TARGET, "failed to close rejected data channel: {}", closed.error().message);
  };
}

}  // namespace zeb_common::webrtc
