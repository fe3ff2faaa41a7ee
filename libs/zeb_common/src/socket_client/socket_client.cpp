/*
 * Opens a message stream to a target and picks the transport from the target text and the
 * settings. connect_stream tries WebRTC first, then WebSocket, and passes everything else to
 * connect_tcp_direct_or_proxy. That function connects directly when no proxy is set; otherwise it
 * connects to the proxy, runs the handshake for its kind and wraps the resulting tunnel in the
 * same framed stream. The settings come in through StreamEnv, and the overloads without one use
 * the process-wide values.
 */
#include "libs/zeb_common/src/socket_client/socket_client.hpp"

#include <sstream>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/proxy/connect.hpp"
#include "libs/zeb_common/src/proxy/proxy.hpp"
#include "libs/zeb_common/src/tcp/tcp.hpp"
#include "libs/zeb_common/src/webrtc/setup.hpp"

namespace zeb_common::socket_client {

namespace asio = boost::asio;
using proxy::ProxyScheme;
using tls::TlsType;
namespace zlog = zeb_common::log;

namespace {

std::string endpoint_text(const Endpoint& e) {
  std::ostringstream s;
  s << e;
  return s.str();
}

}  // namespace

// The proxy setting is held as a function, so it is read at each connection and not fixed when the
// environment is built.
StreamEnv StreamEnv::process() {
  return StreamEnv{websocket::WsSettings::process(), [] { return config::get_socks(); }, tls::TlsEnv::process(),
                   &webrtc::process_webrtc_context()};
}

// Environment and target are taken by value because they must live in the coroutine frame across
// its suspensions.
asio::awaitable<IoResult<MessageStream>> connect_stream(StreamEnv env, std::string target, std::uint64_t timeout_ms) {
  if (target.size() > 8 && target.starts_with("webrtc://")) {
    if (!env.webrtc) co_return std::unexpected(IoError(IoErrorKind::Unsupported, "no WebRTC context"));
    const bool relay_only = false;
    QM_CO_TRY(webrtc::WebRtcDataStream rtc,
              co_await webrtc::webrtc_stream_new(*env.webrtc, std::move(target), timeout_ms, relay_only));
    co_return MessageStream(std::move(rtc));
  }
  // The scheme of the converted text decides the transport. The target itself is left untouched,
  // since the TCP path below needs it in its original form.
  std::string url = websocket::to_websocket_url(target, env.ws);
  if (url.starts_with("ws://") || url.starts_with("wss://")) {
    QM_CO_TRY(websocket::WebSocketFramedStream ws, co_await websocket::ws_framed_stream_new(env.tls, url, timeout_ms));
    co_return MessageStream(std::move(ws));
  }
  const std::optional<Endpoint> local;
  co_return co_await connect_tcp_direct_or_proxy(env, std::move(target), local, timeout_ms);
}

asio::awaitable<IoResult<MessageStream>> connect_stream(std::string target, std::uint64_t timeout_ms) {
  const StreamEnv env = StreamEnv::process();
  co_return co_await connect_stream(env, std::move(target), timeout_ms);
}

asio::awaitable<IoResult<MessageStream>> connect_tcp_direct_or_proxy(StreamEnv env, std::string target,
                                                                     std::optional<Endpoint> local,
                                                                     std::uint64_t timeout_ms) {
  // An unset function counts as no proxy and leads to a direct connection.
  const std::optional<config::Socks5Server> socks = env.get_socks ? env.get_socks() : std::nullopt;
  if (!socks) {
    QM_CO_TRY(tcp::TcpFramedStream direct, co_await tcp::framed_stream_new(std::move(target), local, timeout_ms));
    co_return MessageStream(std::move(direct));
  }
  auto parsed = proxy::parse_proxy_url(socks->proxy, timeout_ms);
  if (!parsed) co_return std::unexpected(parsed.error().into_io_error());
  proxy::Proxy proxy = std::move(*parsed);
  // Separate credentials replace those from the proxy URL when both parts are filled in; with just
  // one of them, whatever the URL supplied stays in force.
  if (!socks->username.empty() && !socks->password.empty()) {
    proxy::proxy_auth_new(proxy.scheme, socks->username, socks->password);
  }
  zlog::trace(proxy::TARGET, "Connect to proxy server");
  // For an HTTP or HTTPS proxy given by name this is a synchronous lookup: it blocks the thread
  // and timeout_ms does not limit it.
  auto address = proxy::resolve_proxy_address(proxy);
  if (!address) co_return std::unexpected(address.error().into_io_error());
  // Checked before the socket is opened, so a malformed target costs no connection to the proxy.
  auto where = proxy::parse_proxy_target(target);
  if (!where) co_return std::unexpected(where.error().into_io_error());
  QM_CO_TRY(asio::ip::tcp::socket socket, co_await proxy::connect_proxy_socket(local, *address, timeout_ms));
  boost::system::error_code ec;
  // Read now because the socket is moved away in the branches below.
  const Endpoint local_addr = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(IoError::from_os(std::error_code(ec.value(), std::system_category())));
  const std::string shown = endpoint_text(*address);

  proxy::Tunnel tunnel;
  switch (proxy.scheme.kind) {
    case ProxyScheme::Kind::Http: {
      zlog::trace(proxy::TARGET, "Connect to remote http proxy server: {}", shown);
      auto stream = std::make_unique<tcp::TcpByteStream>(std::move(socket));
      // The deadline starts after the connection is made, so time spent connecting is not
      // deducted: with 3000 ms the handshake still gets its full 3000 ms.
      const std::optional<tcp::Deadline> deadline = tcp::deadline_after(timeout_ms);
      auto leftover = co_await proxy::http_proxy_connect_handshake(*stream, proxy.scheme, *where, deadline);
      if (!leftover) co_return std::unexpected(leftover.error().into_io_error());
      // The bytes returned by the handshake are handed on with the tunnel and reach the framed
      // stream at the end; dropping them would lose the start of the peer's data.
      tunnel = proxy::Tunnel{std::move(stream), local_addr, std::move(*leftover)};
      break;
    }
    case ProxyScheme::Kind::Https: {
      zlog::trace(proxy::TARGET, "Connect to remote https proxy server: {}", shown);
      const std::string cache_url = "https://" + proxy::proxy_target_address(proxy.scheme);
      std::optional<TlsType> remembered;
      // Without a cache this stays false, while a cache may also leave it empty. The built-in TLS
      // path receives that distinction; the native path treats empty as false.
      std::optional<bool> accept = false;
      if (env.tls.cache) {
        remembered = env.tls.cache->get_cached_tls_type(cache_url);
        accept = env.tls.cache->get_cached_tls_danger_accept_invalid_cert(cache_url);
      }
      // An empty optional does not equal Plain, so an unknown proxy continues. A remembered Plain
      // contradicts an HTTPS proxy and ends the attempt.
      if (remembered == TlsType::Plain) {
        co_return std::unexpected(IoError(IoErrorKind::Other, "Unreachable, TlsType::Plain in HTTPS proxy"));
      }
      IoResult<proxy::Tunnel> made;
      if (remembered == TlsType::NativeTls) {
        socket = asio::ip::tcp::socket(socket.get_executor());  // the system TLS opens its own connection
        made = co_await proxy::https_proxy_native_tls_connect(env.tls, proxy, *address, local, *where, cache_url,
                                                              accept == true);
      } else {
        // Takes over the socket already connected above, and is told whether the TLS type was
        // remembered or is still a first choice.
        made = co_await proxy::https_proxy_builtin_tls_connect(env.tls, proxy, *address, local, *where, cache_url,
                                                               accept, remembered.has_value(), std::move(socket));
      }
      if (!made) co_return std::unexpected(std::move(made).error());
      tunnel = std::move(*made);
      break;
    }
    case ProxyScheme::Kind::Socks5: {
      zlog::trace(proxy::TARGET, "Connect to remote socket5 proxy server: {}", shown);
      auto stream = std::make_unique<tcp::TcpByteStream>(std::move(socket));
      const std::optional<tcp::Deadline> deadline = tcp::deadline_after(timeout_ms);
      // Returns an IoResult directly, so unlike the HTTP handshake its error needs no
      // into_io_error.
      QM_CO_TRY_VOID(co_await proxy::socks5_connect(*stream, *where, proxy.scheme.auth, deadline));
      tunnel = proxy::Tunnel{std::move(stream), local_addr, {}};
      break;
    }
  }
  // Each proxy kind ends here with a filled tunnel, so callers get the same kind of framed stream
  // whichever proxy was used.
  co_return MessageStream(
      tcp::framed_stream_new(std::move(tunnel.stream), tunnel.local_addr, std::move(tunnel.leftover)));
}

asio::awaitable<IoResult<MessageStream>> connect_tcp_direct_or_proxy(std::string target, std::optional<Endpoint> local,
                                                                     std::uint64_t timeout_ms) {
  const StreamEnv env = StreamEnv::process();
  co_return co_await connect_tcp_direct_or_proxy(env, std::move(target), local, timeout_ms);
}

}  // namespace zeb_common::socket_client
