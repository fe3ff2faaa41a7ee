#pragma once
// The endpoint text: a session description as "webrtc://" followed by the
// padded standard base64 of a compact JSON object {"ice_policy"?, "sdp",
// "type"}, written without candidate lines so that it stays short enough to
// travel through other channels.
#include <string>
#include <string_view>

#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc {

inline constexpr std::string_view ENDPOINT_PREFIX = "webrtc://";

// The SDP rebuilt line by line (LF or CRLF in, CRLF out) without the lines
// that start with "a=candidate:" or "a=end-of-candidates".
std::string strip_candidate_lines(std::string_view sdp);

// "webrtc://" + base64 of {"ice_policy":"all" (only when not relay_only),
// "sdp": the stripped SDP, "type": the type name}. The JSON writer's error
// (SDP text that is not UTF-8) is returned.
IoResult<std::string> build_webrtc_endpoint(const SessionDescription& description, bool relay_only);

// The decoded JSON text (empty for "webrtc://" alone). InvalidInput
// "Invalid WebRTC endpoint format", "Failed to decode Base64 SDP" or
// "Failed to convert decoded bytes to UTF-8".
IoResult<std::string> parse_webrtc_endpoint(std::string_view text);

// The members "type" and "sdp" of a decoded endpoint (others ignored).
// InvalidData "invalid session description: ..." otherwise.
IoResult<SessionDescription> read_session_description(std::string_view json);

}  // namespace zeb_common::webrtc
