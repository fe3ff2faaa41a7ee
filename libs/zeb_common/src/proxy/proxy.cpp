#include "libs/zeb_common/src/proxy/proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/lib/url.hpp"

namespace zeb_common::proxy {
namespace {

using url::Url;

std::string with_port(const std::string& host, std::optional<std::uint16_t> port) {
  return port ? host + ":" + std::to_string(*port) : host;
}

std::expected<std::string, ProxyError> resolve_socks(const Url& url) {
  const std::uint16_t port = url.port.value_or(1080);
  std::string bare = url.host;
  if (bare.starts_with('[')) bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1) return bare + ":" + std::to_string(port);
  if (inet_pton(AF_INET6, bare.c_str(), buf) == 1) return "[" + bare + "]:" + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(bare.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA)
      return std::unexpected(ProxyError{ProxyError::Kind::UrlParseScheme, "empty host"});
    return std::unexpected(ProxyError{ProxyError::Kind::IoError, gai_strerror(rc)});
  }
  std::string out;
  char text[INET6_ADDRSTRLEN];
  if (res->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    out = std::string(text) + ":" + std::to_string(port);
  } else if (res->ai_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof text);
    out = "[" + std::string(text) + "]:" + std::to_string(port);
  }
  freeaddrinfo(res);
  if (out.empty()) return std::unexpected(ProxyError{ProxyError::Kind::UrlParseScheme, "empty host"});
  return out;
}

}  // namespace

std::string ProxyError::message() const {
  switch (kind) {
    case Kind::IoError: return "IO Error: " + detail;
    case Kind::TargetParseError: return "Target parse error: " + detail;
    case Kind::HttpParseError: return "HTTP parse error: " + detail;
    case Kind::MaximumResponseHeaderLengthExceeded: return "The maximum response header length is exceeded: " + detail;
    case Kind::EndOfFile: return "The end of file is reached";
    case Kind::UrlBadScheme: return "The url is error: " + detail;
    case Kind::UrlParseScheme: return "The url parse error: " + detail;
    case Kind::NoHttpCode: return "No HTTP code was found in the response";
    case Kind::HttpCode200: return "The HTTP code is not equal 200: " + detail;
    case Kind::AddressResolutionFailed: return "The proxy address resolution failed: " + detail;
    case Kind::NativeTlsError: return "The native tls error: " + detail;
  }
  return detail;
}

std::string ProxyError::debug() const {
  static constexpr std::array<const char*, 11> names{"IoError",        "TargetParseError",
                                                     "HttpParseError", "MaximumResponseHeaderLengthExceeded",
                                                     "EndOfFile",      "UrlBadScheme",
                                                     "UrlParseScheme", "NoHttpCode",
                                                     "HttpCode200",    "AddressResolutionFailed",
                                                     "NativeTlsError"};
  std::string s = names[static_cast<std::size_t>(kind)];
  if (!detail.empty()) s += "(\"" + detail + "\")";
  return s;
}

std::expected<Proxy, ProxyError> parse_proxy_url(std::string_view text, std::uint64_t connect_timeout_ms) {
  auto url = url::parse_url(text);
  std::string whole(text);
  if (!url) {
    whole = "socks5://" + std::string(text);
    url = url::parse_url(whole);
    if (!url) return std::unexpected(ProxyError{ProxyError::Kind::UrlParseScheme, url.error()});
  }
  if (url->host.empty()) return std::unexpected(ProxyError{ProxyError::Kind::UrlBadScheme, whole});
  Proxy proxy;
  proxy.connect_timeout_ms = connect_timeout_ms;
  if (url->scheme == "http" || url->scheme == "https") {
    proxy.scheme.kind = url->scheme == "http" ? ProxyScheme::Kind::Http : ProxyScheme::Kind::Https;
    proxy.scheme.host = with_port(url->host, url->port);
  } else if (url->scheme == "socks5") {
    auto address = QM_TRY(resolve_socks(*url));
    proxy.scheme.kind = ProxyScheme::Kind::Socks5;
    proxy.scheme.host = address;
  } else {
    return std::unexpected(ProxyError{ProxyError::Kind::UrlBadScheme, url->scheme});
  }
  if (url->password) proxy.scheme.auth = ProxyAuth{url->username, *url->password};
  return proxy;
}

void proxy_auth_new(ProxyScheme& scheme, std::string_view username, std::string_view password) {
  scheme.auth = ProxyAuth{std::string(username), std::string(password)};
}

std::string proxy_target_address(const ProxyScheme& scheme) {
  if (scheme.kind == ProxyScheme::Kind::Socks5) return scheme.host;
  // A bracketed IPv6 host without a port still holds ':' characters.
  const bool has_port = scheme.host.starts_with('[') ? scheme.host.find("]:") != std::string::npos
                                                     : scheme.host.find(':') != std::string::npos;
  if (has_port) return scheme.host;
  return scheme.host + (scheme.kind == ProxyScheme::Kind::Http ? ":80" : ":443");
}

}  // namespace zeb_common::proxy
