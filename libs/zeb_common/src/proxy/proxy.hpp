#pragma once
// The proxy setting read as a URL: its kind (HTTP, HTTPS, SOCKS5), address
// and credentials. The HTTP clients configure their own proxy from it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
  std::string message() const;  // the display form
  std::string debug() const;    // the variant name, then the detail
};

// The setting as a URL, else as "socks5://" + text; schemes http (port 80),
// https (443) and socks5 (1080). A password in the URL gives credentials.
std::expected<Proxy, ProxyError> parse_proxy_url(std::string_view text, std::uint64_t connect_timeout_ms);

// Replaces the scheme's credentials by copies of the two texts.
void proxy_auth_new(ProxyScheme& scheme, std::string_view username, std::string_view password);

// Host and port of the proxy server ("host:80" when the host has no port).
std::string proxy_target_address(const ProxyScheme& scheme);

}  // namespace zeb_common::proxy
