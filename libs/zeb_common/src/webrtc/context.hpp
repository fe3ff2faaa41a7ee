#pragma once
// What WebRTC set-ups, streams and their background tasks run with. The
// process-wide context holds WEBRTC_IO_RUNTIME, the stack of this build,
// WEBRTC_PEER_CACHE, the option access and WEBRTC_CONGESTION_CONTROL_OFF;
// tests make their own. A context outlives every stream, task and handler
// made with it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/zeb_common/src/lib/io_runtime.hpp"
#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc {

class PeerCache;

struct WebRtcContext {
  // Must outlive the stack's work for every peer made through this context,
  // which can run on the stack's threads after a close: its handlers hold
  // strands of the runtime and completions to post on it.
  async::IoRuntime* runtime = nullptr;  // absent: set-ups fail, closes are skipped
  std::shared_ptr<WebRtcStack> stack;   // absent: set-ups fail
  PeerCache* cache = nullptr;
  std::function<std::string(std::string_view)> get_option;
  std::atomic<bool>* congestion_control_off = nullptr;
};

WebRtcContext& process_webrtc_context();

}  // namespace zeb_common::webrtc
