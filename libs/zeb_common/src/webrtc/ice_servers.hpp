#pragma once
// The ICE server list of a WebRTC set-up, read from the option "ice-servers":
// comma-separated STUN and TURN URLs, with four built-in STUN servers when
// the option names none.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc {

inline constexpr std::uint16_t DEFAULT_ICE_PORT = 3478;

// "stun:" + host + ":" + port for the four built-in hosts, on ports 3478,
// 19302, 3478 and 443.
std::vector<std::string> builtin_stun_urls();

// Every acceptable entry of the text, one URL each ("scheme:host:port"), in
// the text's order; the built-in STUN entry first when no STUN server was
// accepted. Never fails: bad entries are skipped, some with a warning.
std::vector<IceServer> parse_ice_servers(std::string_view text);

}  // namespace zeb_common::webrtc
