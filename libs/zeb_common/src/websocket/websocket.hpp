#pragma once
// The WebSocket kind of message stream: the address rule that turns a server
// address into a WebSocket URL, the connect with its per-host TLS choice and
// fallbacks, and the stream where one binary message carries one whole
// message, sealed once a key is installed. The client itself (Beast) stays
// inside websocket.cpp. Log target zeb_common::websocket.
//
// A stream runs on the executor it was connected on (a single-threaded
// runtime): one reader task there takes every message off the connection
// into a queue, so that a receive with a time-out never stops a message
// half-read; sends and receives are used by one task at a time. After a
// close message or a protocol error the reader answers with a close frame,
// ends our side of the TCP connection and waits, bounded, for the server to
// end its side; then it closes the socket.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"
#include "libs/zeb_common/src/bytes_codec/cipher.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/tcp/byte_stream.hpp"
#include "libs/zeb_common/src/tls/backend.hpp"

namespace zeb_common::websocket {

inline constexpr const char* TARGET = "zeb_common::websocket";

inline constexpr const char* IPV4_ADDRESS_PATTERN =
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)";
inline constexpr const char* IPV6_ADDRESS_PATTERN =
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)";
inline constexpr const char* WS_ID_PATH = "/ws/id";
inline constexpr const char* WS_RELAY_PATH = "/ws/relay";

using Endpoint = boost::asio::ip::tcp::endpoint;
using bytes_codec::BytesMut;

// What the address rule reads: options ("allow-websocket", "api-server")
// and the configured rendezvous server.
struct WsSettings {
  std::function<std::string(std::string_view)> get_option;
  std::function<std::string()> get_rendezvous_server;
  // get_option and get_rendezvous_server of the configuration store.
  static WsSettings process();
};

bool matches_ipv4_address_pattern(std::string_view text);
bool matches_ipv6_address_pattern(std::string_view text);

// Host and port (a signed 32-bit number above 0, no upper bound) of
// "host:port" or "[v6]:port"; nothing for other forms.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address);

// The WebSocket URL of a server address while "allow-websocket" is "Y":
// address literals become "ws://host:port+2" (the rendezvous ports to its
// own port + 2), host names "ws(s)://host/ws/id" or "/ws/relay". Anything
// that does not fit comes back unchanged.
std::string to_websocket_url(std::string_view address, const WsSettings& settings);
std::string to_websocket_url(std::string_view address);

namespace detail {
class WsConnection;  // the open client connection and its reader
}

class WebSocketFramedStream {
 public:
  WebSocketFramedStream(std::shared_ptr<detail::WsConnection> connection, Endpoint peer_addr,
                        std::uint64_t send_timeout_ms);
  WebSocketFramedStream(WebSocketFramedStream&&) noexcept;
  WebSocketFramedStream& operator=(WebSocketFramedStream&&) noexcept;
  // Closes the connection (no closing handshake); the cipher wipes its keys.
  ~WebSocketFramedStream();

  // The server end of the TCP connection under any TLS.
  const Endpoint& peer_addr() const noexcept { return peer_addr_; }
  std::optional<bytes_codec::FrameCipher>& cipher() noexcept { return cipher_; }
  std::uint64_t send_timeout_ms() const noexcept { return send_timeout_ms_; }
  // The same as dropping: the socket closes and the reader stops.
  void close() noexcept;

 private:
  friend boost::asio::awaitable<IoResult<void>> ws_framed_stream_send_raw(WebSocketFramedStream& stream,
                                                                          std::span<const std::uint8_t> bytes);
  friend boost::asio::awaitable<IoResult<std::optional<BytesMut>>> ws_next_message(
      WebSocketFramedStream& stream, std::optional<tcp::Deadline> deadline);

  std::shared_ptr<detail::WsConnection> connection_;
  Endpoint peer_addr_;
  std::optional<bytes_codec::FrameCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
  bool ended_ = false;  // end of stream or a client error was reported: final
};

// Connects by the remembered TLS back-end of the URL's host (the built-in one
// when none is), with the fallbacks of ws_connect. The closing handshake is
// bounded by the WebSocket client's suggested time-out (30 s).
boost::asio::awaitable<IoResult<WebSocketFramedStream>> ws_framed_stream_new(tls::TlsEnv env, std::string url,
                                                                             std::uint64_t timeout_ms);
// The same with the closing handshake bounded by `closing_timeout`.
boost::asio::awaitable<IoResult<WebSocketFramedStream>> ws_framed_stream_new(tls::TlsEnv env, std::string url,
                                                                             std::uint64_t timeout_ms,
                                                                             std::chrono::milliseconds closing_timeout);
boost::asio::awaitable<IoResult<WebSocketFramedStream>> ws_framed_stream_new(std::string url, std::uint64_t timeout_ms);

// One attempt with `tls_type` (and its retries by the fallback rule), each
// within `timeout_ms` (name lookup, TCP connect, TLS and upgrade): an open
// connection, or "deadline has elapsed" (no retry), "URL error: ..." (no
// retry: the URL cannot be a request, nothing is sent), "WebSocket
// connection failed (...). The server may not support WebSocket." for a 3xx
// answer, "WebSocket error: ..." for the rest.
boost::asio::awaitable<IoResult<std::shared_ptr<detail::WsConnection>>> ws_connect(
    tls::TlsEnv env, std::string url, std::uint64_t timeout_ms, tls::TlsType tls_type,
    std::optional<bool> accept_invalid_cert, std::optional<bool> initial_accept_invalid_cert, bool tls_type_cached);

// Seals the bytes when a cipher is installed, then sends them. The bytes
// must stay alive until the send completes; they are not copied.
boost::asio::awaitable<IoResult<void>> ws_framed_stream_send_bytes(WebSocketFramedStream& stream,
                                                                   std::span<const std::uint8_t> bytes);
// Sends the bytes as one binary message, within send_timeout_ms when it is
// not 0 ("deadline has elapsed"; the connection is closed then).
boost::asio::awaitable<IoResult<void>> ws_framed_stream_send_raw(WebSocketFramedStream& stream,
                                                                 std::span<const std::uint8_t> bytes);
// The next message (opened when a cipher is installed), or nothing once the
// connection has ended (a close message ends it as soon as it is read).
// Errors: InvalidData "WebSocket text frame received after encryption was
// enabled" and "decryption error" (the stream reads on), Other "WebSocket
// protocol error: ..." (the stream has ended; reported as soon as read).
boost::asio::awaitable<IoResult<std::optional<BytesMut>>> ws_framed_stream_next(WebSocketFramedStream& stream);
// As ws_framed_stream_next, or deadline_elapsed() when `deadline` passes
// first (at once when it has and no message is queued). A message that is
// still arriving stays with the reader and comes whole on a later call.
boost::asio::awaitable<IoResult<std::optional<BytesMut>>> ws_framed_stream_next_before(WebSocketFramedStream& stream,
                                                                                       tcp::Deadline deadline);

}  // namespace zeb_common::websocket
