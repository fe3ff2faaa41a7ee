// Reads arbitrary text as a server address, the way lists that servers send
// reach the transport: as a proxy target and through the WebSocket address
// rule. Nothing may crash or trip a sanitizer; a target that parses names a
// host of 1 to 255 safe bytes or an IP address that renders back to itself,
// and its CONNECT request is exactly two lines and the empty line; a split
// address has a port above 0; the WebSocket URL of a host name is the host
// with a scheme and one of the two paths.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/zeb_common/src/proxy/proxy.hpp"
#include "libs/zeb_common/src/websocket/websocket.hpp"

namespace proxy = zeb_common::proxy;
namespace websocket = zeb_common::websocket;

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

bool safe_host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void check_target(std::string_view text) {
  auto target = proxy::parse_proxy_target(text);
  if (!target) {
    require(target.error().kind == proxy::ProxyError::Kind::TargetParseError, "a target error of another kind");
    return;
  }
  const auto [host, port] = proxy::target_host_port(*target);
  if (const auto* domain = std::get_if<proxy::ProxyTarget::Domain>(&target->value)) {
    require(!domain->host.empty() && domain->host.size() <= 255, "a domain of a bad length");
    for (char c : domain->host) require(safe_host_byte(c), "a domain with an unsafe byte");
  } else {
    auto again = proxy::parse_proxy_target(host + ":" + std::to_string(port));
    require(again && std::holds_alternative<proxy::ProxyTarget::Ip>(again->value) &&
                std::get<proxy::ProxyTarget::Ip>(again->value).address ==
                    std::get<proxy::ProxyTarget::Ip>(target->value).address,
            "an IP target that does not render back");
  }
  const proxy::ProxyScheme scheme;
  const std::string request = proxy::proxy_connect_request(scheme, host, port);
  require(request.starts_with("CONNECT ") && request.ends_with("\r\n\r\n"), "a request of another shape");
  require(count(request, "\r\n") == 3 && count(request, "\n") == 3 && count(request, "\r") == 3,
          "a request with more lines");
}

void check_websocket(std::string_view text) {
  if (auto split = websocket::split_host_port(text)) require(split->second > 0, "a port of 0 or below");
  const websocket::WsSettings settings{[](std::string_view key) -> std::string {
                                         if (key == "allow-websocket") return "Y";
                                         if (key == "api-server") return "https://api.example.net";
                                         return {};
                                       },
                                       [] { return std::string("rs.example.net:21116"); }};
  const std::string url = websocket::to_websocket_url(text, settings);
  if (url == text) return;
  const auto split = websocket::split_host_port(text);
  require(split.has_value(), "a URL made of an address without a port");
  if (url.starts_with("wss://")) {
    require(url == "wss://" + split->first + "/ws/id" || url == "wss://" + split->first + "/ws/relay",
            "a host-name URL of another shape");
  } else {
    require(url.starts_with("ws://" + split->first), "a URL of another host");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_target(text);
  check_websocket(text);
  return 0;
}
