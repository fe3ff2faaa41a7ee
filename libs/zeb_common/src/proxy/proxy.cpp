#include "libs/zeb_common/src/proxy/proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "libs/platform/error.hpp"

namespace zeb_common::proxy {
namespace {

struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::optional<std::string> password;
  std::string host;                   // serialised: lower case, IPv6 in brackets; empty: none
  std::optional<std::uint16_t> port;  // absent, or a non-default port
};

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 6> SPECIAL{
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0}}};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (auto [name, port] : SPECIAL)
    if (name == scheme) return port;
  return std::nullopt;
}

bool forbidden_host_char(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%';
}

// The parts of a URL this module needs, after the URL standard's rules for
// schemes, authorities, hosts and ports (no percent-decoding, no IDNA).
sys::Result<ParsedUrl> parse_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  ParsedUrl url;
  std::size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return sys::fail(sys::ErrorKind::InvalidInput, "relative URL without a base");
  while (i < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return sys::fail(sys::ErrorKind::InvalidInput, "relative URL without a base");
  url.scheme.assign(text.substr(0, i));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text.substr(i + 1);
  const auto special_port = default_port(url.scheme);
  const bool special = special_port.has_value();
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // an opaque path: no host
  }
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      url.username.assign(info.substr(0, colon));
      url.password = std::string(info.substr(colon + 1));
    } else {
      url.username.assign(info);
    }
  }
  std::string_view host = authority, port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return sys::fail(sys::ErrorKind::InvalidInput, "invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string inner(authority.substr(1, close - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1)
      return sys::fail(sys::ErrorKind::InvalidInput, "invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return sys::fail(sys::ErrorKind::InvalidInput, "invalid port number");
      port = after.substr(1);
      has_port = true;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (has_port && !port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return sys::fail(sys::ErrorKind::InvalidInput, "invalid port number");
    const unsigned long value = std::stoul(std::string(port));
    if (value > 65535) return sys::fail(sys::ErrorKind::InvalidInput, "invalid port number");
    if (!special_port || value != *special_port) url.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) {
    if (special) return sys::fail(sys::ErrorKind::InvalidInput, "empty host");
    return url;
  }
  if (!host.starts_with('[')) {
    for (char c : host)
      if (forbidden_host_char(c)) return sys::fail(sys::ErrorKind::InvalidInput, "invalid domain character");
  }
  url.host.assign(host);
  if (special) {
    std::transform(url.host.begin(), url.host.end(), url.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return url;
}

std::string with_port(const std::string& host, std::optional<std::uint16_t> port) {
  return port ? host + ":" + std::to_string(*port) : host;
}

std::expected<std::string, ProxyError> resolve_socks(const ParsedUrl& url) {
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
  auto url = parse_url(text);
  std::string whole(text);
  if (!url) {
    whole = "socks5://" + std::string(text);
    url = parse_url(whole);
    if (!url) return std::unexpected(ProxyError{ProxyError::Kind::UrlParseScheme, url.error().message});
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
