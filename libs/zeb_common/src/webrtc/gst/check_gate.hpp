#pragma once
// The gate on a webrtcbin peer's channel events until its DTLS peer was
// checked against the remote fingerprints: held in order while the check is
// pending, run once it passed, dropped once it failed. What is held is
// bounded as a channel's inbox is: holding more than MAX_QUEUED_RECEIVE_BYTES
// fails the check. Not locked: its owner locks it.
#include <cstdint>
#include <functional>
#include <vector>

#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc::gst {

// What a held event counts at the least, so that a flood of empty messages
// is bounded too.
inline constexpr std::uint64_t MIN_HELD_EVENT_BYTES = 64;

class CheckGate {
 public:
  enum class State : std::uint8_t { Pending, Passed, Failed };
  enum class Admit : std::uint8_t {
    Run,         // the check passed: the caller runs the event
    Held,        // pending: the event was taken and held
    Dropped,     // the check failed: the event is not run
    Overflowed,  // holding it would pass the bound: the check failed, everything held is dropped
  };

  // An event that carries `bytes` of message (counted as at least
  // MIN_HELD_EVENT_BYTES).
  Admit admit(std::function<void()>& event, std::uint64_t bytes);
  // The check passed: the held events, in the order they came.
  std::vector<std::function<void()>> pass();
  // The check failed, or the peer stopped: what is held is dropped.
  void fail();

  State state() const { return state_; }
  std::uint64_t held_bytes() const { return held_bytes_; }

 private:
  State state_ = State::Pending;
  std::uint64_t held_bytes_ = 0;
  std::vector<std::function<void()>> held_;
};

}  // namespace zeb_common::webrtc::gst
