#pragma once
// WebRtcDataStream: whole messages over one ordered, reliable data channel.
// A message goes out as pieces of at most 60000 payload bytes, each led by a
// flag byte (FRAG_MORE: more pieces follow, FRAG_END: the last one); the
// receiver reassembles them up to max_message_size bytes. Senders on one
// peer connection are serialised by its send gate, receivers by its receive
// lock; streams handed out for one cached peer share both, and the
// reassembly, so each reader gets whole messages.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"
#include "libs/zeb_common/src/lib/async_channel.hpp"
#include "libs/zeb_common/src/lib/async_semaphore.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/webrtc/channel.hpp"
#include "libs/zeb_common/src/webrtc/channel_state.hpp"
#include "libs/zeb_common/src/webrtc/context.hpp"
#include "libs/zeb_common/src/webrtc/stack.hpp"

namespace zeb_common::webrtc {

inline constexpr std::uint8_t FRAG_END = 0;
inline constexpr std::uint8_t FRAG_MORE = 1;
inline constexpr std::size_t MAX_PIECE_PAYLOAD = 60000;
inline constexpr std::size_t READ_WINDOW = 0x10000;
inline constexpr std::size_t RECV_BUFFER_SIZE = 0x40000;
inline constexpr std::uint64_t MAX_MESSAGE_SIZE = (std::uint64_t{1} << 30) - 1;

// The data channel of a stream: the local "bootstrap" channel, or the
// accepted remote channel (a placeholder until one arrives).
struct ChannelSlot {
  std::mutex mutex;
  std::shared_ptr<Channel> channel;
};

// Whether a set-up's peer connection went to a caller or may be closed.
// The decisions that read these together are taken under the peer cache's lock.
struct PeerHandoff {
  std::atomic<std::uint64_t> pending_holders{0};
  std::atomic<bool> handed_off{false};
  std::atomic<bool> closing{false};
};

struct ReceiveState {
  async::AsyncMutex lock;
  // Guarded by `lock`:
  bytes_codec::BytesMut recv_buffer;
  bytes_codec::BytesMut reassembly;
  // A message completed by a call whose caller had stopped waiting.
  std::optional<bytes_codec::BytesMut> ready;
};

// The parts of a stream shared by every stream on one peer connection, by
// its cache entry and by its pending set-up results.
struct PeerShared {
  WebRtcContext* context = nullptr;
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<ChannelSlot> channel_slot = std::make_shared<ChannelSlot>();
  std::mutex raw_mutex;
  std::shared_ptr<RawChannel> raw_channel;  // under raw_mutex; made by detached_data_channel
  std::optional<ChannelStateReceiver> channel_state;
  std::shared_ptr<std::atomic<bool>> disconnected = std::make_shared<std::atomic<bool>>(false);
  async::Semaphore send_gate{1};
  ReceiveState receive;
  std::atomic<std::uint64_t> max_message_size{MAX_MESSAGE_SIZE};
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint64_t> sent_pieces{0};
  std::atomic<bool> key_set{false};
  bool relay_only = false;
  std::string peer_key;
  std::string local_endpoint;
  PeerHandoff handoff;
};

struct WebRtcDataStream {
  std::shared_ptr<PeerShared> shared;
  ChannelStateReceiver channel_state;
  // Local ICE candidates as JSON texts; ends with the end of gathering (at
  // once for a stream on a cached peer).
  async::UnboundedReceiver<std::string> local_candidates;
  std::uint64_t stream_timeout_ms = 0;  // bound of each stage of a send; 0: none

  const std::shared_ptr<PeerConnection>& peer_connection() const { return shared->peer_connection; }
  const std::string& peer_key() const { return shared->peer_key; }
  const std::string& local_endpoint() const { return shared->local_endpoint; }
  bool relay_only() const { return shared->relay_only; }
};

// The detached form of the stream's data channel, made once and kept.
IoResult<std::shared_ptr<RawChannel>> detached_data_channel(const WebRtcDataStream& stream);

// Sends one message. With T = stream_timeout_ms > 0 each of three stages
// (channel open, send gate, pieces written) has T ms; a send that timed out
// while writing, or failed after a piece went out, closes the peer
// connection and keeps the gate until that close is done.
boost::asio::awaitable<IoResult<void>> webrtc_stream_send(WebRtcDataStream& stream,
                                                          std::span<const std::uint8_t> message);
// Cuts the message into pieces and writes them; `partial` becomes true
// when a piece of it went out.
boost::asio::awaitable<IoResult<void>> webrtc_send_chunks(WebRtcDataStream& stream,
                                                          std::span<const std::uint8_t> message, bool& partial);
// The next whole message, or nothing at the end of the stream. Every
// failure and the end close the peer connection. Interrupted when the
// caller stops waiting; pieces already received stay for the next call, and
// a message completed as the caller stopped is what the next call returns,
// before any end or failure of the connection.
boost::asio::awaitable<IoResult<std::optional<bytes_codec::BytesMut>>> webrtc_stream_next(WebRtcDataStream& stream);

}  // namespace zeb_common::webrtc
