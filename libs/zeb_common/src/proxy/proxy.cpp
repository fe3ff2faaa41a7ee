/*
 * Reads a proxy setting and a destination into checked values and builds the CONNECT request text
 * from them; its network use is name lookup, and opening the connection is left to the caller. A
 * setting goes through parse_proxy_url to a Proxy, which resolve_proxy_address turns into a socket
 * address. A SOCKS5 host is looked up while parsing, an HTTP or HTTPS host not until
 * resolve_proxy_address. The destination passes through parse_proxy_target before target_host_port
 * gives it back as text. Failures travel as ProxyError until into_io_error converts them for
 * callers outside the proxy code.
 */
#include "libs/zeb_common/src/proxy/proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/url.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "libs/zeb_common/src/tcp/byte_stream.hpp"

namespace zeb_common::proxy {
namespace {

using url::Url;

std::string with_port(const std::string& host, std::optional<std::uint16_t> port) {
  return port ? host + ":" + std::to_string(*port) : host;
}

std::expected<std::string, ProxyError> resolve_socks(const Url& url) {
  const std::uint16_t port = url.port.value_or(1080);
  std::string bare = url.host;
  // inet_pton rejects brackets, so "[::1]" is reduced to "::1" here and the brackets are put back
  // when the result is built.
  if (bare.starts_with('[')) bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1) return bare + ":" + std::to_string(port);
  if (inet_pton(AF_INET6, bare.c_str(), buf) == 1) return "[" + bare + "]:" + std::to_string(port);
  addrinfo hints{};
  // Without a socket type the resolver may list the same address once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(bare.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // A name without an address counts as an unusable URL here, while lookup_host_port reports the
    // same resolver codes as AddressResolutionFailed.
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
  // An address family other than IPv4 or IPv6 leaves the text empty and ends here.
  if (out.empty()) return std::unexpected(ProxyError{ProxyError::Kind::UrlParseScheme, "empty host"});
  return out;
}

}  // namespace

ProxyError ProxyError::from_io(IoError error) {
  // The text is copied into the detail before the next line moves the error away.
  ProxyError e{Kind::IoError, error.message, std::nullopt};
  e.io = std::move(error);
  return e;
}

IoError ProxyError::into_io_error() const {
  if (kind == Kind::IoError && io) {
    // The deadline error goes out unchanged so that callers can still recognise it with
    // is_deadline_elapsed; rewriting its message could hide it. Other I/O errors keep their kind
    // and OS code but gain the "IO Error: " prefix.
    if (tcp::is_deadline_elapsed(*io)) return *io;
    return IoError(io->kind, io->os, message());
  }
  return IoError(IoErrorKind::Other, message());
}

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
  // Indexed by the numeric value of Kind, so the order must match the enum. A new Kind needs its
  // name at the same position and the array size raised, or debug() reads the wrong entry or past
  // the end.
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

// Host, port and scheme come from the URL parser, and the scheme then decides how the address is
// stored. A socks5 setting performs its name lookup here and can fail or block for that reason;
// http and https settings are stored unresolved.
std::expected<Proxy, ProxyError> parse_proxy_url(std::string_view text, std::uint64_t connect_timeout_ms) {
  auto url = url::parse_url(text);
  std::string whole(text);
  // Text that does not parse gets one more try with a socks5 scheme in front. If that fails too,
  // the error reported is the one from the second try.
  if (!url) {
    whole = "socks5://" + std::string(text);
    url = url::parse_url(whole);
    if (!url) return std::unexpected(ProxyError{ProxyError::Kind::UrlParseScheme, url.error().message});
  }
  if (url->host.empty()) return std::unexpected(ProxyError{ProxyError::Kind::UrlBadScheme, redact_user_info(whole)});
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
  // Credentials depend on the password being present: a URL with just a user name leaves auth
  // unset.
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

std::string redact_user_info(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(at);
  return out;
}

namespace {

// Accepts the text only if all of it is a decimal number from 0 to 65535. "65536" fails through
// ec, "80x" because parsing stops before the end, and an empty text or a lone "+" because no
// digits are left. from_chars does not take a leading "+", so it is removed first where the caller
// permits it.
std::optional<std::uint16_t> read_port(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<boost::asio::ip::address> ip_literal(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// Explicit ASCII ranges keep the test independent of the locale. Spaces, CR, LF and ":" fall
// outside, so an accepted name cannot break up a request line.
bool is_domain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

ProxyError target_error(std::string_view why) {
  return ProxyError{ProxyError::Kind::TargetParseError, "Target address is invalid: " + std::string(why), std::nullopt};
}

}  // namespace

// An IPv6 address has to be in brackets, because unbracketed text is cut at its first colon. An
// unreadable port is not an error: "host:abc" gives "host" and the default port.
std::pair<std::string, std::uint16_t> split_proxy_host_port(std::string_view text, std::uint16_t default_port) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // For "[::1]:3128" the bracket is found at index 4, so the host is the 3 characters from index
    // 1 and the rest is ":3128". Anything after the bracket that does not start with ":" is
    // ignored.
    if (close != std::string_view::npos) {
      const std::string_view after = text.substr(close + 1);
      std::uint16_t port = default_port;
      if (after.starts_with(':')) port = read_port(after.substr(1), true).value_or(default_port);
      return {std::string(text.substr(1, close - 1)), port};
    }
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), default_port};
  return {std::string(text.substr(0, colon)), read_port(text.substr(colon + 1), true).value_or(default_port)};
}

std::expected<Endpoint, ProxyError> lookup_host_port(std::string_view text, std::uint16_t default_port) {
  const auto [host, port] = split_proxy_host_port(text, default_port);
  // A literal address skips the resolver and cannot block.
  if (auto literal = ip_literal(host)) return Endpoint(*literal, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Passing the port as the service makes the resolver write it into the returned socket address,
  // which is then copied whole.
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && res == nullptr)) {
    if (res) freeaddrinfo(res);
    return std::unexpected(ProxyError{ProxyError::Kind::AddressResolutionFailed, redact_user_info(text), std::nullopt});
  }
  if (rc != 0) {
    return std::unexpected(ProxyError::from_io(
        IoError(IoErrorKind::Other, std::string("failed to lookup address information: ") + gai_strerror(rc))));
  }
  Endpoint out;
  // The raw address is copied into the endpoint's own storage, then resize records its length.
  // Both must happen before freeaddrinfo releases the source.
  std::memcpy(out.data(), res->ai_addr, res->ai_addrlen);
  out.resize(res->ai_addrlen);
  freeaddrinfo(res);
  return out;
}

std::expected<Endpoint, ProxyError> resolve_proxy_address(const Proxy& proxy) {
  log::trace("zeb_common::proxy", "Resolving socket address");
  switch (proxy.scheme.kind) {
    case ProxyScheme::Kind::Http: return lookup_host_port(proxy.scheme.host, 80);
    case ProxyScheme::Kind::Https: return lookup_host_port(proxy.scheme.host, 443);
    case ProxyScheme::Kind::Socks5: break;
  }
  // parse_proxy_url wrote the address itself: "a.b.c.d:port" or "[v6]:port".
  const auto [host, port] = split_proxy_host_port(proxy.scheme.host, 1080);
  if (auto literal = ip_literal(host)) return Endpoint(*literal, port);
  return std::unexpected(ProxyError{ProxyError::Kind::AddressResolutionFailed, proxy.scheme.host, std::nullopt});
}

// The port is dropped, so the default of 0 passed here has no effect.
std::string proxy_tls_server_name(const ProxyScheme& scheme) { return split_proxy_host_port(scheme.host, 0).first; }

std::expected<ProxyTarget, ProxyError> parse_proxy_target(std::string_view text) {
  // The last colon separates the port, which keeps the colons inside "[2001:db8::1]:443" with the
  // host. An unbracketed "::1:443" is split as well, but its host "::1" is not IPv4 and then fails
  // the domain check.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(target_error("invalid address format"));
  const std::string_view host = text.substr(0, colon);
  const auto port = read_port(text.substr(colon + 1), false);
  // The size test also keeps front() and back() from being called on an empty host. Brackets
  // around anything but an IPv6 address fall through to the domain check, which rejects "[".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = ip_literal(host.substr(1, host.size() - 2));
    if (v6 && v6->is_v6() && port) return ProxyTarget{ProxyTarget::Ip{Endpoint(*v6, *port)}};
  } else if (const auto v4 = ip_literal(host); v4 && v4->is_v4() && port) {
    return ProxyTarget{ProxyTarget::Ip{Endpoint(*v4, *port)}};
  }
  // Both address branches require a readable port, so a literal address with a bad port arrives
  // here and is refused before it could pass as a domain name.
  if (!port) return std::unexpected(target_error("invalid address format"));
  if (host.size() > 255) return std::unexpected(target_error("overlong domain"));
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_domain_byte))
    return std::unexpected(target_error("invalid address format"));
  return ProxyTarget{ProxyTarget::Domain{std::string(host), *port}};
}

// IPv6 text gets its brackets back because proxy_connect_request joins host and port with ":";
// 2001:db8::1 would otherwise run into the port number.
std::pair<std::string, std::uint16_t> target_host_port(const ProxyTarget& target) {
  if (const auto* domain = std::get_if<ProxyTarget::Domain>(&target.value)) return {domain->host, domain->port};
  const Endpoint& address = std::get<ProxyTarget::Ip>(target.value).address;
  const std::string text = address.address().to_string();
  return {address.address().is_v6() ? "[" + text + "]" : text, address.port()};
}

// The host is inserted unchanged into two header lines, so it must already be checked text, such
// as target_host_port gives for a parsed target.
std::string proxy_connect_request(const ProxyScheme& scheme, std::string_view host, std::uint16_t port) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
  if (scheme.auth) {
    // Basic authentication joins name and password with ":" and encodes them in base64, which
    // hides nothing from whoever can read the connection.
    const std::string credentials = scheme.auth->username + ":" + scheme.auth->password;
    request += "Proxy-Authorization: Basic " + password_security::base64_encode(credentials) + "\r\n";
  }
  request += "\r\n";
  return request;
}

}  // namespace zeb_common::proxy
