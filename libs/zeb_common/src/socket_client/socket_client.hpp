#pragma once
// Making message streams: the kind chosen from the target text, and the TCP
// connection made directly or through the configured proxy (never around
// it). Log target zeb_common::proxy for the proxy steps.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/zeb_common/src/config/records.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/stream/stream.hpp"
#include "libs/zeb_common/src/tls/backend.hpp"
#include "libs/zeb_common/src/webrtc/context.hpp"
#include "libs/zeb_common/src/websocket/websocket.hpp"

namespace zeb_common::socket_client {

using stream::Endpoint;
using stream::MessageStream;

// What choosing and connecting read: the WebSocket address rule's settings,
// the proxy setting and the TLS choice. Tests give their own.
struct StreamEnv {
  websocket::WsSettings ws;
  std::function<std::optional<config::Socks5Server>()> get_socks;
  tls::TlsEnv tls;
  webrtc::WebRtcContext* webrtc = nullptr;  // absent: WebRTC targets fail
  // The configuration store's options, rendezvous server and proxy setting,
  // the process-wide TLS caches and back-ends, the process-wide WebRTC context.
  static StreamEnv process();
};

// "webrtc://..." a WebRTC stream (set up on WEBRTC_IO_RUNTIME, not relay
// only, `timeout_ms` its stream_timeout_ms), a target that
// to_websocket_url turns into "ws://" or "wss://" a WebSocket stream, any
// other a TCP stream. The chosen kind's error is returned; no other is tried.
boost::asio::awaitable<IoResult<MessageStream>> connect_stream(StreamEnv env, std::string target,
                                                               std::uint64_t timeout_ms);
boost::asio::awaitable<IoResult<MessageStream>> connect_stream(std::string target, std::uint64_t timeout_ms);

// A TCP stream to "host:port": direct without a proxy setting, else through
// that proxy (HTTP CONNECT, HTTPS, SOCKS5), whose failures are final. The
// target is checked before anything is sent to the proxy.
boost::asio::awaitable<IoResult<MessageStream>> connect_tcp_direct_or_proxy(StreamEnv env, std::string target,
                                                                            std::optional<Endpoint> local,
                                                                            std::uint64_t timeout_ms);
boost::asio::awaitable<IoResult<MessageStream>> connect_tcp_direct_or_proxy(std::string target,
                                                                            std::optional<Endpoint> local,
                                                                            std::uint64_t timeout_ms);

}  // namespace zeb_common::socket_client
