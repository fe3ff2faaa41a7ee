/*
 * Holds events while the state is Pending and settles what becomes of them once it turns Passed or
 * Failed.
 */
#include "libs/zeb_common/src/webrtc/gst/check_gate.hpp"

#include <algorithm>
#include <utility>

namespace zeb_common::webrtc::gst {

CheckGate::Admit CheckGate::admit(std::function<void()>& event, std::uint64_t bytes) {
  switch (state_) {
    case State::Passed: return Admit::Run;
    case State::Failed: return Admit::Dropped;
    case State::Pending: break;
  }
  const std::uint64_t counted = std::max(bytes, MIN_HELD_EVENT_BYTES);
  // held_bytes_ never exceeds the bound, so the subtraction cannot wrap, while adding a huge count
  // to it could. An empty event counts as 64.
  if (counted > MAX_QUEUED_RECEIVE_BYTES - held_bytes_) {
    fail();
    return Admit::Overflowed;
  }
  held_bytes_ += counted;
  held_.push_back(std::move(event));
  return Admit::Held;
}

std::vector<std::function<void()>> CheckGate::pass() {
  state_ = State::Passed;
  held_bytes_ = 0;
  return std::exchange(held_, {});
}

void CheckGate::fail() {
  state_ = State::Failed;
  held_bytes_ = 0;
  held_.clear();
}

}  // namespace zeb_common::webrtc::gst
