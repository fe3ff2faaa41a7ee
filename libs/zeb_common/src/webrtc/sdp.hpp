#pragma once
// The session-description reading this component needs: the line structure
// of SDP (RFC 8866), its attributes at session and media level, the DTLS
// fingerprint that keys the peer cache and the ICE user fragment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zeb_common/src/lib/io_error.hpp"

namespace zeb_common::webrtc {

struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;  // after the first ':'; none for a flag attribute
};

struct SdpMedia {
  std::string media;  // "application", "audio", ...
  std::vector<SdpAttribute> attributes;
};

struct Sdp {
  std::vector<SdpAttribute> attributes;  // session level
  std::vector<SdpMedia> media;
};

// Lines end in LF or CRLF (the last one may lack it); every line is
// "<letter>=<value>" and the first is "v=0". InvalidData "SDP parse error: ..."
IoResult<Sdp> parse_sdp(std::string_view text);

// The "fingerprint" value: the session level's, else the first one with a
// value in an "application" section (a flag "a=fingerprint" ends that
// section's search). "SDP fingerprint attribute not found" otherwise.
IoResult<std::string> sdp_fingerprint(std::string_view sdp);
IoResult<std::string> sdp_fingerprint(const Sdp& sdp);

// The "ice-ufrag" value: the session level's, else the first "application"
// section's; empty when there is none.
std::string sdp_ice_ufrag(const Sdp& sdp);

}  // namespace zeb_common::webrtc
