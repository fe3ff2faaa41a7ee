#pragma once
// WEBRTC_IO_RUNTIME, the multi-threaded runtime on which every WebRTC set-up,
// event handler and close runs whatever runtime the caller uses, and the
// background closes of peer connections and refused data channels.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/lib/async_semaphore.hpp"
#include "libs/zeb_common/src/lib/io_runtime.hpp"
#include "libs/zeb_common/src/webrtc/channel.hpp"
#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc {

using RuntimeBuild = sys::Result<std::unique_ptr<async::IoRuntime>>;

// A runtime with one worker per processor, named "webrtc-io".
RuntimeBuild webrtc_io_runtime_new(async::IoRuntime::ThreadStarter start_thread = {});

// Builds its runtime on the first get() and never again: when building
// fails, "failed to build the WebRTC I/O runtime: " + the error is logged
// once and the runtime stays absent.
class RuntimeCell {
 public:
  explicit RuntimeCell(std::function<RuntimeBuild()> build) : build_(std::move(build)) {}
  async::IoRuntime* get();

 private:
  std::once_flag once_;
  std::function<RuntimeBuild()> build_;
  std::unique_ptr<async::IoRuntime> runtime_;
};

// WEBRTC_IO_RUNTIME: built on first use, lives until the process ends; null
// when it could not be built.
async::IoRuntime* webrtc_io_runtime();

// Closes the peer connection and awaits it ("WebRTC close failed: " at debug
// level on failure); a permit of the stream's send gate, when given, is
// returned only after the close.
boost::asio::awaitable<void> webrtc_close_task(std::shared_ptr<PeerConnection> peer_connection,
                                               std::optional<async::Permit> permit);

// Spawns webrtc_close_task on `runtime`; nothing happens without one, and a
// permit is then returned at once.
void spawn_webrtc_close(async::IoRuntime* runtime, std::shared_ptr<PeerConnection> peer_connection);
void spawn_webrtc_close(async::IoRuntime* runtime, std::shared_ptr<PeerConnection> peer_connection,
                        async::Permit permit);

// The open handler of a refused remote data channel: closes it
// ("failed to close rejected data channel: " at debug level on failure).
std::function<void()> close_rejected_channel(std::shared_ptr<Channel> channel);

}  // namespace zeb_common::webrtc
