#pragma once
// The WebRTC stack over GStreamer's webrtcbin: one pipeline holding one
// webrtcbin per peer connection, carrying data channels only. GStreamer is
// loaded and initialised on the first peer connection (gst_library.hpp).
//
// Every event and completion of webrtcbin is handed, in the order it
// happened, to one thread of this stack ("webrtc-gst") and reported from
// there: handlers never run on GStreamer's own threads, where reading
// webrtcbin's properties can deadlock.
//
// webrtcbin does not bind the DTLS peer to the remote description, so the
// stack does: once connected, the remote certificate is hashed with each
// algorithm that the "fingerprint" attributes of the last remote description
// webrtcbin accepted name, and compared; until it matches, the peer is not
// reported connected and its channels neither open nor deliver anything
// (their events are held, within a bound: check_gate.hpp); a mismatch, or
// more held than the bound, stops the peer and reports "failed".
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc::gst {

class GstStack : public WebRtcStack {
 public:
  sys::Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerConfig& config) override;

  // The binding-request limit as the ICE agent of a peer connection of this
  // stack holds it (its retransmission setting); nothing for another peer.
  static std::optional<std::uint32_t> binding_request_limit(const PeerConnection& peer);
};

// The stack of this build, made on first use.
std::shared_ptr<WebRtcStack> gst_webrtc_stack();

// The addresses of the interfaces that are up, kept by `filter`; loopback
// addresses only when no other is kept (a machine with no network still
// reaches peers of its own).
std::vector<std::string> local_ice_addresses(const std::function<bool(const boost::asio::ip::address&)>& filter);

// The "fingerprint" attribute values ("sha-256 AB:CD:...") of an SDP text,
// at any level.
std::vector<std::string> sdp_fingerprints(std::string_view sdp);

// The SDP without the candidate lines whose host is an mDNS name (".local"),
// which webrtcbin would otherwise resolve while multicast DNS is off.
std::string without_mdns_candidates(std::string_view sdp);

// Whether the DER certificate matches the fingerprints: every one whose hash
// this build knows (sha-1, sha-224, sha-256, sha-384, sha-512) must match,
// and at least one must be known. The error says why not.
sys::Result<void> check_certificate_fingerprints(std::span<const std::uint8_t> der,
                                                 const std::vector<std::string>& fingerprints);

// A TURN URL ("turn:host:port" or "turns:host:port") with its credentials
// in webrtcbin's form, "turn://user:pass@host:port", the credentials
// percent-encoded.
std::string turn_server_uri(std::string_view url, std::string_view username, std::string_view credential);

}  // namespace zeb_common::webrtc::gst
