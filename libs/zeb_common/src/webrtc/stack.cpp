/*
 * Converts SDP types and peer connection states to their texts, and SDP type texts back to values.
 * Both directions go by position in a table, so the order of the texts must follow the enumerators
 * in stack.hpp.
 */
#include "libs/zeb_common/src/webrtc/stack.hpp"

#include <array>

namespace zeb_common::webrtc {
namespace {

constexpr std::array<std::string_view, 5> SDP_TYPE_NAMES{"offer", "pranswer", "answer", "rollback", "Unspecified"};
constexpr std::array<std::string_view, 7> PEER_STATE_NAMES{"new",    "connecting", "connected",  "disconnected",
                                                           "failed", "closed",     "Unspecified"};

}  // namespace

std::string_view sdp_type_name(SdpType type) noexcept { return SDP_TYPE_NAMES[static_cast<std::size_t>(type)]; }

std::optional<SdpType> sdp_type_from_name(std::string_view name) noexcept {
  // The match is exact and case-sensitive; a text outside the table gives nothing.
  for (std::size_t i = 0; i < SDP_TYPE_NAMES.size(); ++i)
    if (SDP_TYPE_NAMES[i] == name) return static_cast<SdpType>(i);
  return std::nullopt;
}

std::string_view peer_state_name(PeerState state) noexcept { return PEER_STATE_NAMES[static_cast<std::size_t>(state)]; }

// No WebRTC library is built in yet.
std::shared_ptr<WebRtcStack> process_webrtc_stack() { return nullptr; }

}  // namespace zeb_common::webrtc
