#pragma once
// The end of a WebRTC I/O runtime made for one test or benchmark run.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/zeb_common/src/lib/io_runtime.hpp"

namespace test_support {

// Stops the runtime and keeps it until the process ends. The webrtcbin
// stack's threads may still finish closing the run's peers afterwards and
// drop their handlers then, each holding a strand of the runtime or a
// completion to post on it; the process's own WebRTC runtime lives as long as
// the process for the same reason.
inline void stop_and_keep(std::unique_ptr<zeb_common::async::IoRuntime> runtime) {
  if (!runtime) return;
  runtime->shutdown();
  static auto* kept = new std::vector<std::unique_ptr<zeb_common::async::IoRuntime>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(runtime));
}

}  // namespace test_support
