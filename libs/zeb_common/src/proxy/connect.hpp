#pragma once
// The tunnels through a proxy: the TCP connection to the proxy server, the
// HTTP CONNECT exchange (plain, or over TLS to an HTTPS proxy with the
// back-end fallbacks), and the SOCKS5 client (RFC 1928 with the
// username/password method of RFC 1929). Log target zeb_common::proxy.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"
#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/proxy/proxy.hpp"
#include "libs/zeb_common/src/tcp/byte_stream.hpp"
#include "libs/zeb_common/src/tls/backend.hpp"

namespace zeb_common::proxy {

inline constexpr const char* TARGET = "zeb_common::proxy";
// Each way of the CONNECT exchange.
inline constexpr std::size_t CONNECT_BUFFER_SIZE = 8192;

// An established tunnel: the byte stream that carries it, the local address
// of the connection under it (the one that succeeded, after fallbacks), and
// the bytes the proxy sent behind its reply (the start of the tunnel).
struct Tunnel {
  std::unique_ptr<tcp::ByteStream> stream;
  Endpoint local_addr;
  bytes_codec::BytesMut leftover;
};

// A socket from new_tcp_socket(`local`, else the unspecified address of the
// proxy's family) connected within `connect_timeout_ms`, TCP_NODELAY on.
// "deadline has elapsed" on expiry, else the system's error.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> connect_proxy_socket(std::optional<Endpoint> local,
                                                                                    Endpoint proxy_address,
                                                                                    std::uint64_t connect_timeout_ms);

// Writes the CONNECT request for `target` and reads the reply before
// `deadline`. Returns the bytes read behind the reply's empty line. Errors:
// IoError (an elapsed deadline inside), EndOfFile, the reply reader's and
// the reply parser's (connect_reply.hpp), HttpCode200.
boost::asio::awaitable<std::expected<bytes_codec::BytesMut, ProxyError>> http_proxy_connect_handshake(
    tcp::ByteStream& stream, const ProxyScheme& scheme, const ProxyTarget& target,
    std::optional<tcp::Deadline> deadline);

// One attempt with the system TLS (a connection of its own), final on failure.
boost::asio::awaitable<IoResult<Tunnel>> https_proxy_native_tls_connect(tls::TlsEnv env, Proxy proxy,
                                                                        Endpoint proxy_address,
                                                                        std::optional<Endpoint> local,
                                                                        ProxyTarget target, std::string cache_url,
                                                                        bool accept_invalid);

// The built-in TLS over `connected` first, then by the fallback order:
// built-in accepting any certificate when `accept_invalid` is undecided,
// then (unless a back-end was remembered) the system TLS. Every later attempt
// opens a connection of its own. A failed TCP connect or an elapsed deadline
// ends everything at once; the caller gets the last attempt's error.
boost::asio::awaitable<IoResult<Tunnel>> https_proxy_builtin_tls_connect(
    tls::TlsEnv env, Proxy proxy, Endpoint proxy_address, std::optional<Endpoint> local, ProxyTarget target,
    std::string cache_url, std::optional<bool> accept_invalid, bool tls_type_remembered,
    boost::asio::ip::tcp::socket connected);

// Asks a SOCKS5 proxy over `stream` to connect to `target` (a domain is
// resolved by the proxy), offering username/password when `auth` is given,
// before `deadline`. Errors carry the proxy's reply in words.
boost::asio::awaitable<IoResult<void>> socks5_connect(tcp::ByteStream& stream, ProxyTarget target,
                                                      std::optional<ProxyAuth> auth,
                                                      std::optional<tcp::Deadline> deadline);

}  // namespace zeb_common::proxy
