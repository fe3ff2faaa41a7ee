#pragma once
// ICE candidates as text: the SDP candidate attribute (RFC 8839) the stack
// reports, and the JSON object in which a local candidate travels to the
// other peer: {"candidate","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}.
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/zeb_common/src/lib/io_error.hpp"

namespace zeb_common::webrtc {

// The candidate attribute checked against RFC 8839 ("candidate:" foundation
// component transport priority address port "typ" type, then optional
// extension pairs); InvalidInput with the reason otherwise.
IoResult<std::string> check_candidate_attribute(std::string_view candidate);

// The JSON text of a checked candidate; the JSON writer's error when the
// text is not UTF-8.
IoResult<std::string> local_candidate_json(const std::string& candidate);

struct RemoteCandidate {
  std::string candidate;
  std::uint32_t mline_index = 0;
};

// A candidate JSON text of the other peer: "candidate" (required) and
// "sdpMLineIndex" (optional, 0 by default). InvalidData otherwise.
IoResult<RemoteCandidate> read_candidate_json(std::string_view json);

}  // namespace zeb_common::webrtc
