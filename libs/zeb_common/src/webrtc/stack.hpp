#pragma once
// The WebRTC stack as this component uses it: peer connections carrying SCTP
// data channels only (one m=application section, DTLS fingerprint at media
// level), ICE with one STUN and any number of TURN servers, and the events
// the stack reports. An implementation wraps one WebRTC library; a fake for
// tests is in fake/.
//
// Rules every implementation keeps:
// - Handlers and completions may be called on any thread of the library, at
//   any time, even inside the call that registered or started them. The
//   component only hands them on to its own runtime (bridge.hpp), so they
//   return at once. Events of one peer connection and of its channels are
//   reported in the order they happen.
// - Every completion is called exactly once; an operation the library drops
//   is completed with an error.
// - A setter replaces the previous handler; events reported before a handler
//   was set are not replayed (the data channel's ready state tells whether it
//   opened meanwhile).
// - close() of a peer connection ends in state Closed: the state handler
//   hears Closed (unless it heard Failed or Closed before) before the close
//   completes; afterwards no handler of the peer connection or of its data
//   channels is called again and the implementation releases them.
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"

namespace zeb_common::webrtc {

enum class SdpType : std::uint8_t { Offer, Pranswer, Answer, Rollback, Unspecified };

// "offer", "pranswer", "answer", "rollback", "Unspecified".
std::string_view sdp_type_name(SdpType type) noexcept;
std::optional<SdpType> sdp_type_from_name(std::string_view name) noexcept;

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
};

enum class PeerState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed, Unspecified };

// "new", "connecting", "connected", "disconnected", "failed", "closed", "Unspecified".
std::string_view peer_state_name(PeerState state) noexcept;

// One ICE server, shaped as the RTCIceServer dictionary.
struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port", ...
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

enum class IceTransportPolicy : std::uint8_t { All, Relay };

// What a new peer connection is set up with; everything else stays at the
// library's defaults (the library makes its own DTLS certificate). No media
// codecs or RTP header extensions: the peer connection carries data
// channels only.
struct PeerConfig {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
  // Local addresses gathered on are those for which this returns true.
  std::function<bool(const boost::asio::ip::address&)> address_filter;
  // Multicast DNS queries and mDNS host candidates.
  bool multicast_dns = false;
  // Connectivity checks: at most this many binding requests per candidate
  // pair; nothing: the library's default.
  std::optional<std::uint32_t> max_binding_requests;
  // Read whenever an SCTP association starts: true turns its congestion
  // control off. Never null; outlives the peer connection.
  const std::atomic<bool>* congestion_control_off = nullptr;
};

enum class ChannelReadyState : std::uint8_t { Connecting, Open, Closing, Closed };

// Received bytes not yet read beyond which a channel fails: a stack pushes
// messages and has no back-pressure towards a peer that floods. Whatever a
// stack itself holds back for a peer connection is bounded by it too.
inline constexpr std::uint64_t MAX_QUEUED_RECEIVE_BYTES = 64u << 20;

struct DataChannelHandlers {
  std::function<void()> on_open;
  // One whole message, binary or text (the bytes of the text), possibly empty.
  std::function<void(std::vector<std::uint8_t> message, bool binary)> on_message;
  // The buffered amount fell to or below the low threshold.
  std::function<void()> on_buffered_amount_low;
  std::function<void(std::string error)> on_error;
  std::function<void()> on_close;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<std::uint16_t> max_retransmits() const = 0;
  virtual std::optional<std::uint16_t> max_packet_lifetime() const = 0;  // milliseconds
  virtual ChannelReadyState ready_state() const = 0;
  // Bytes queued by send() and not yet handed to the transport.
  virtual std::uint64_t buffered_amount() const = 0;
  virtual void set_buffered_amount_low_threshold(std::uint64_t bytes) = 0;

  virtual void set_handlers(DataChannelHandlers handlers) = 0;
  // Queues one message; fails when the channel is not open.
  virtual sys::Result<void> send(std::span<const std::uint8_t> message, bool binary) = 0;
  virtual sys::Result<void> close() = 0;
};

template <class T>
using Completion = std::function<void(sys::Result<T>)>;

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual void on_state_change(std::function<void(PeerState)> handler) = 0;
  // A local candidate in SDP attribute form ("candidate:1 1 UDP ..."), or
  // nothing once gathering is complete.
  virtual void on_local_candidate(std::function<void(std::optional<std::string>)> handler) = 0;
  // A data channel the remote peer opened.
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  // Ordered, fully reliable, not pre-negotiated, empty protocol; made before
  // the offer so that the offer carries the application section.
  virtual sys::Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) = 0;
  virtual void create_offer(Completion<SessionDescription> done) = 0;
  virtual void create_answer(Completion<SessionDescription> done) = 0;
  virtual void set_local_description(SessionDescription description, Completion<void> done) = 0;
  virtual void set_remote_description(SessionDescription description, Completion<void> done) = 0;
  // A remote candidate in SDP attribute form for the m-line `mline_index`.
  virtual void add_ice_candidate(std::uint32_t mline_index, std::string candidate, Completion<void> done) = 0;
  // The DER form of the remote DTLS certificate, once connected.
  virtual sys::Result<std::vector<std::uint8_t>> remote_certificate() const = 0;
  virtual void close(Completion<void> done) = 0;
};

class WebRtcStack {
 public:
  virtual ~WebRtcStack() = default;
  virtual sys::Result<std::shared_ptr<PeerConnection>> create_peer_connection(const PeerConfig& config) = 0;
};

// The stack of this build (gst/gst_stack.hpp): GStreamer's webrtcbin,
// loaded on the first peer connection.
std::shared_ptr<WebRtcStack> process_webrtc_stack();

}  // namespace zeb_common::webrtc
