#pragma once
// The proxy setting read as a URL: its kind (HTTP, HTTPS, SOCKS5), address
// and credentials; where a proxy is asked to connect (ProxyTarget) and the
// texts of the CONNECT exchange. The HTTP clients configure their own proxy
// from the parsed setting; connect.hpp opens the tunnels.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "libs/zeb_common/src/lib/io_error.hpp"

namespace zeb_common::proxy {

struct ProxyAuth {
  std::string username;
  std::string password;
};

struct ProxyScheme {
  enum class Kind : std::uint8_t { Http, Https, Socks5 };
  Kind kind = Kind::Http;
  // Http/Https: the URL's host (names in lower case, IPv6 in brackets), with
  // ":" and the port only when it is not the scheme's default.
  // Socks5: the address resolved at parse time, "a.b.c.d:port" or "[v6]:port".
  std::string host;
  std::optional<ProxyAuth> auth;
};

struct Proxy {
  ProxyScheme scheme;
  std::uint64_t connect_timeout_ms = 0;
};

using Endpoint = boost::asio::ip::tcp::endpoint;

struct ProxyError {
  enum class Kind : std::uint8_t {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    NativeTlsError,
  };
  Kind kind;
  std::string detail;
  std::optional<IoError> io;  // IoError: the I/O error itself

  // IoError carrying `error` (its text becomes the detail).
  static ProxyError from_io(IoError error);
  std::string message() const;  // the display form
  std::string debug() const;    // the variant name, then the detail
  // The generic error that leaves the proxy code: the kind of the I/O error
  // (Other for the rest) and message(). An elapsed deadline stays itself.
  IoError into_io_error() const;
};

// The setting as a URL, else as "socks5://" + text; schemes http (port 80),
// https (443) and socks5 (1080). A password in the URL gives credentials.
std::expected<Proxy, ProxyError> parse_proxy_url(std::string_view text, std::uint64_t connect_timeout_ms);

// Replaces the scheme's credentials by copies of the two texts.
void proxy_auth_new(ProxyScheme& scheme, std::string_view username, std::string_view password);

// Host and port of the proxy server ("host:80" when the host has no port;
// a bracketed IPv6 host gets the default only when nothing follows "]").
std::string proxy_target_address(const ProxyScheme& scheme);

// `text` with any user information replaced: "http://***@host:port". Every
// error and log text that echoes a proxy setting or a URL goes through it.
std::string redact_user_info(std::string_view text);

// Host and port of a "host[:port]" text, bracket-aware: "[::1]:3128" gives
// "::1" and 3128. Without a port, or with one that does not read as an
// unsigned 16-bit number (a leading "+" allowed), the port is `default_port`.
std::pair<std::string, std::uint16_t> split_proxy_host_port(std::string_view text, std::uint16_t default_port);

// The first address of "host[:port]" by the system resolver (synchronous).
// AddressResolutionFailed with the text when the name has no address,
// IoError when the resolver fails.
std::expected<Endpoint, ProxyError> lookup_host_port(std::string_view text, std::uint16_t default_port);

// The proxy server's socket address: Http and Https resolve their host
// (default ports 80 and 443), Socks5 has its address already.
std::expected<Endpoint, ProxyError> resolve_proxy_address(const Proxy& proxy);

// The TLS server name of an HTTPS proxy: its host without port, an IPv6
// address without brackets.
std::string proxy_tls_server_name(const ProxyScheme& scheme);

// Where the proxy is asked to connect.
struct ProxyTarget {
  struct Ip {
    Endpoint address;
  };
  struct Domain {
    std::string host;  // 1 to 255 bytes of letters, digits, ".", "-", "_"
    std::uint16_t port = 0;
  };
  std::variant<Ip, Domain> value;
};

// Reads "a.b.c.d:port", "[v6]:port" or "name:port". TargetParseError "Target
// address is invalid: " + "invalid address format" (no port, a bad port, an
// empty name or one with any byte outside letters, digits, ".", "-" and "_")
// or "overlong domain" (a name over 255 bytes). The check keeps texts that
// servers supply from ever becoming request lines or headers.
std::expected<ProxyTarget, ProxyError> parse_proxy_target(std::string_view text);

// Host text and port of a target; an IPv6 address in brackets.
std::pair<std::string, std::uint16_t> target_host_port(const ProxyTarget& target);

// "CONNECT H:P HTTP/1.1\r\nHost: H:P\r\n", the Proxy-Authorization line
// when the scheme has credentials, then the empty line.
std::string proxy_connect_request(const ProxyScheme& scheme, std::string_view host, std::uint16_t port);

}  // namespace zeb_common::proxy
