#pragma once
// The WebRTC set-up: a peer connection with its "bootstrap" data channel,
// offered (no remote description) or answering a remote offer, run as one
// task on WEBRTC_IO_RUNTIME and handed to the caller as a WebRtcDataStream.
// WEBRTC_PEER_CACHE keeps the peers it built, so that the same remote offer
// presented twice yields streams on one peer connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/zeb_common/src/lib/async_channel.hpp"
#include "libs/zeb_common/src/lib/async_semaphore.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/webrtc/bridge.hpp"
#include "libs/zeb_common/src/webrtc/channel.hpp"
#include "libs/zeb_common/src/webrtc/context.hpp"
#include "libs/zeb_common/src/webrtc/data_stream.hpp"

namespace zeb_common::webrtc {

inline constexpr std::size_t WEBRTC_ENDPOINT_UDP_BUDGET = 1024;
// Binding requests per candidate pair when a remote endpoint text was given.
inline constexpr std::uint32_t ANSWERING_MAX_BINDING_REQUESTS = 74;

// True (congestion control off) unless the last set-up read
// "allow-webrtc-congestion-control" as exactly "Y"; the stack reads it when
// an SCTP association starts.
inline std::atomic<bool> WEBRTC_CONGESTION_CONTROL_OFF{false};

// Keeps IPv4 addresses, and IPv6 ones outside fe80::/10.
bool webrtc_address_filter(const boost::asio::ip::address& address);

// An entry of the peer cache: the shared parts of one set-up's stream.
struct CachedPeer {
  std::shared_ptr<PeerShared> shared;
};

// Its relay_only matches, no abandoned close began, and the peer connection
// is neither disconnected nor closed.
bool cached_peer_usable(const PeerShared& peer, bool relay_only);

// Keys: role ("offer", "answer") + ":" + fingerprint + ":" + ICE ufrag (the
// remote description's when answering, the local one's when offering).
class PeerCache {
 public:
  PeerCache();

  struct KeyHash {
    std::array<unsigned char, 16> key;  // chosen at random with the cache
    std::size_t operator()(const std::string& text) const noexcept;
  };

  async::AsyncMutex mutex;  // guards `entries`; never held across a close or an SDP operation
  std::unordered_map<std::string, CachedPeer, KeyHash> entries;
};

PeerCache& WEBRTC_PEER_CACHE();

// A set-up result nobody has taken yet; dropping a non-empty one runs
// pending_peer_drop.
class PendingPeer {
 public:
  PendingPeer() = default;
  PendingPeer(WebRtcContext& context, std::shared_ptr<PeerShared> content)
      : context_(&context), content_(std::move(content)) {}
  PendingPeer(PendingPeer&& other) noexcept = default;
  PendingPeer& operator=(PendingPeer&& other) noexcept;
  ~PendingPeer();

  bool empty() const noexcept { return content_ == nullptr; }
  // The stream went to a caller: marks the peer handed off and releases
  // this holder without a close.
  void hand_off();

 private:
  WebRtcContext* context_ = nullptr;
  std::shared_ptr<PeerShared> content_;
};

// Releases one pending holder; the last one of a peer never handed off
// spawns abandoned_peer_close_task.
void pending_peer_drop(WebRtcContext& context, std::shared_ptr<PeerShared> content);
// Closes the peer connection unless a set-up took it from the cache meanwhile.
boost::asio::awaitable<void> abandoned_peer_close_task(WebRtcContext& context, std::shared_ptr<PeerShared> content);

// What the handlers of one peer connection share; they hold the peer
// connection weakly.
struct PeerEvents {
  PeerEvents(WebRtcContext& c, EventBridge b, ChannelStateSender s)
      : context(&c), bridge(std::move(b)), state(std::move(s)) {}

  WebRtcContext* context;
  EventBridge bridge;
  ChannelStateSender state;
  std::shared_ptr<ChannelSlot> channel_slot;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::weak_ptr<PeerConnection> peer_connection;
  std::atomic<bool> remote_channel_taken{false};
  std::mutex candidates_mutex;
  std::optional<async::UnboundedSender<std::string>> candidates;  // gone at the end of gathering
};

// The handlers, run on the runtime. The state handler publishes Closed on
// "failed" and "closed", closes the data channel and removes the peer from
// the cache.
boost::asio::awaitable<void> on_webrtc_peer_state(std::shared_ptr<PeerEvents> events, PeerState state);
// Answering side: the first ordered, fully reliable remote channel becomes
// the stream's; any other is closed when it opens.
void on_webrtc_data_channel(PeerEvents& events, std::shared_ptr<Channel> channel);
// Offering side: the local "bootstrap" channel opened.
void on_webrtc_channel_open(PeerEvents& events);
// A local candidate as JSON onto local_candidates; nothing: the end of gathering.
void on_webrtc_ice_candidate(PeerEvents& events, std::optional<std::string> candidate);

struct SetupOutcome {
  std::optional<WebRtcDataStream> stream;
  PendingPeer pending;
};

// The whole set-up; runs on the context's runtime.
boost::asio::awaitable<IoResult<SetupOutcome>> webrtc_setup_task(WebRtcContext& context, std::string endpoint,
                                                                 std::uint64_t stream_timeout_ms, bool relay_only);

// Runs webrtc_setup_task on the context's runtime and waits for it, from any
// runtime. A caller that stops waiting leaves the task running; its result
// is then closed unless another set-up took the peer meanwhile.
boost::asio::awaitable<IoResult<WebRtcDataStream>> webrtc_stream_new(WebRtcContext& context, std::string endpoint,
                                                                     std::uint64_t stream_timeout_ms, bool relay_only);
// The same with the process-wide context.
boost::asio::awaitable<IoResult<WebRtcDataStream>> webrtc_stream_new(std::string endpoint,
                                                                     std::uint64_t stream_timeout_ms, bool relay_only);

// The offering side's second half: applies the other peer's answer (an
// endpoint text) and its candidate JSON texts.
boost::asio::awaitable<IoResult<void>> webrtc_stream_apply_remote(WebRtcDataStream& stream, std::string endpoint,
                                                                  std::vector<std::string> candidates);

}  // namespace zeb_common::webrtc
