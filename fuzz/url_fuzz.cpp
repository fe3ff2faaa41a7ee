// Reads arbitrary bytes as a URL (the proxy setting's reader) and as an ICE
// server list. A URL that reads obeys what its fields promise and, written
// back from its fields, reads again to the same fields; a refusal gives one
// of the parser's own reasons. The server list is never empty, names only
// STUN and TURN servers, gives every TURN server its credentials and starts
// with the built-in servers when it names no STUN server of its own.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/report.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/lib/url.hpp"
#include "libs/zeb_common/src/webrtc/ice_servers.hpp"

namespace url = zeb_common::url;
namespace webrtc = zeb_common::webrtc;

namespace {

using fuzz_report::die;

bool lower_ascii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The URL's text from its fields, in the form the parser reads.
std::string written(const url::Url& u) {
  std::string out = u.scheme + ":";
  if (u.has_authority) {
    out += "//";
    if (!u.username.empty() || u.password) {
      out += u.username;
      if (u.password) out += ":" + *u.password;
      out += "@";
    }
    out += u.host;
    if (u.port) {
      out += ":" + std::to_string(*u.port);
    } else if (!u.host.empty() && static_cast<unsigned char>(u.host.back()) <= 0x20 && u.path.empty() && !u.query &&
               !u.fragment) {
      out += ":";  // an empty port keeps a host ending in a control from being trimmed as the text's end
    }
  }
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

bool same(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.has_authority == b.has_authority && a.path == b.path && a.opaque_path == b.opaque_path &&
         a.query == b.query && a.fragment == b.fragment;
}

void check_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed) {
    static constexpr std::string_view REASONS[] = {"relative URL without a base", "invalid port number", "empty host",
                                                   "invalid IPv6 address", "invalid domain character"};
    const std::string& why = parsed.error().message;
    if (std::find(std::begin(REASONS), std::end(REASONS), why) == std::end(REASONS))
      die("refused with an unknown reason", text, why);
    return;
  }
  const url::Url& u = *parsed;
  if (u.scheme.empty() || !lower_ascii(u.scheme)) die("scheme empty or not lower case", text, u.scheme);
  const auto default_port = url::special_default_port(u.scheme);
  if (default_port) {
    if (!u.has_authority || u.host.empty()) die("special URL without a host", text);
    if (!lower_ascii(u.host)) die("special URL's host not lower case", text, u.host);
  }
  if (u.port && default_port && *u.port == *default_port) die("default port kept", text);
  if (u.opaque_path && u.has_authority) die("opaque path beside an authority", text);
  if (u.host.starts_with('[')) {
    if (!u.host.ends_with(']')) die("IPv6 host without its closing bracket", text, u.host);
    const std::string inner = u.host.substr(1, u.host.size() - 2);
    unsigned char address[16];
    if (inet_pton(AF_INET6, inner.c_str(), address) != 1) die("invalid IPv6 host accepted", text, u.host);
  }
  const std::string again_text = written(u);
  auto again = url::parse_url(again_text);
  if (!again) die("written URL does not read", text, again_text + "\n" + again.error().message);
  if (!same(u, *again)) die("written URL reads to other fields", text, again_text);
}

void check_ice_servers(std::string_view text) {
  const auto servers = webrtc::parse_ice_servers(text);
  if (servers.empty()) die("no ICE server at all", text);
  bool own_stun = false;
  for (const auto& server : servers) {
    if (server.urls.empty()) die("ICE server without a URL", text);
    if (!sys::is_valid_utf8(server.username) || !sys::is_valid_utf8(server.credential))
      die("ICE credentials not UTF-8", text);
    for (const auto& u : server.urls) {
      const bool stun = u.starts_with("stun:") || u.starts_with("stuns:");
      const bool turn = u.starts_with("turn:") || u.starts_with("turns:");
      if (!stun && !turn) die("ICE server of another scheme", text, u);
      if (turn && (server.username.empty() || server.credential.empty()))
        die("TURN server without credentials", text, u);
      if (u.find(',') != std::string::npos) die("ICE URL spans a separator", text, u);
      if (stun && server.urls != webrtc::builtin_stun_urls()) own_stun = true;
    }
  }
  if (!own_stun && servers.front().urls != webrtc::builtin_stun_urls())
    die("no STUN server named and the built-in ones not first", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_url(text);
  check_ice_servers(text);
  return 0;
}
