#pragma once
// The connection to a rendezvous or relay server that carries whole
// rendezvous messages: one of three kinds (WebRTC data channel, WebSocket,
// TCP), each send one message, each receive the bytes of one message, sealed
// by the frame cipher once the key exchange has installed a key (the TCP and
// WebSocket kinds). socket_client/ makes these streams.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <variant>

#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"
#include "libs/zeb_common/src/bytes_codec/cipher.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/lib/secret_bytes.hpp"
#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/tcp/tcp.hpp"
#include "libs/zeb_common/src/webrtc/data_stream.hpp"
#include "libs/zeb_common/src/websocket/websocket.hpp"

namespace zeb_common::stream {

using Endpoint = boost::asio::ip::tcp::endpoint;
using bytes_codec::BytesMut;

class MessageStream {
 public:
  using Kind = std::variant<webrtc::WebRtcDataStream, websocket::WebSocketFramedStream, tcp::TcpFramedStream>;

  explicit MessageStream(tcp::TcpFramedStream tcp) : kind_(std::in_place_index<2>, std::move(tcp)) {}
  explicit MessageStream(websocket::WebSocketFramedStream ws) : kind_(std::in_place_index<1>, std::move(ws)) {}
  explicit MessageStream(webrtc::WebRtcDataStream rtc) : kind_(std::in_place_index<0>, std::move(rtc)) {}
  MessageStream(MessageStream&&) noexcept = default;
  MessageStream& operator=(MessageStream&& other) noexcept;
  // What stream_drop does: TCP and WebSocket close their connection, a
  // WebRTC stream has its peer connection closed on WEBRTC_IO_RUNTIME.
  ~MessageStream();

  Kind& kind() noexcept { return kind_; }
  bool is_tcp() const noexcept { return kind_.index() == 2; }
  bool is_websocket() const noexcept { return kind_.index() == 1; }
  bool is_webrtc() const noexcept { return kind_.index() == 0; }
  // The local end of a TCP stream (of the connection that carries a proxy's
  // tunnel); nothing for the other kinds.
  std::optional<Endpoint> local_addr() const noexcept;

 private:
  Kind kind_;
};

// Sends one envelope as one frame (TCP), one binary message (WebSocket) or
// one set of pieces (WebRTC, never sealed).
boost::asio::awaitable<IoResult<void>> stream_send(MessageStream& stream, protos::RendezvousEnvelope message);
// The bytes of the next whole message, or nothing at the end of the stream.
boost::asio::awaitable<IoResult<std::optional<BytesMut>>> stream_next(MessageStream& stream);
// As stream_next, or nothing when `ms` milliseconds pass first (0: only a
// message that is already there). The stream stays usable after a time-out.
boost::asio::awaitable<IoResult<std::optional<BytesMut>>> stream_next_timeout(MessageStream& stream, std::uint64_t ms);
// Installs the frame keys after a key exchange: version 0 the secret both
// ways, version 1 two keys split from it (`role` true: the client). The
// secret is consumed on every path. Errors: "unsupported key exchange
// version N", "key exchange version 1 does not apply to WebRTC", the split's
// (the old cipher stays then).
IoResult<void> stream_set_key(MessageStream& stream, SecretBytes secret, bool role,
                              const bytes_codec::KeyExchangeTranscript& transcript);
// Ends the stream: the connection closes and the cipher's keys are wiped; a
// WebRTC stream's peer connection is closed by a task on WEBRTC_IO_RUNTIME
// (nothing is spawned without that runtime).
void stream_drop(MessageStream stream);

}  // namespace zeb_common::stream
