/*
 * Turns a comma-separated option text into the servers a peer connection may use.
 * parse_ice_servers cuts the text at commas, trims each piece and hands it to url::parse_url; host
 * and port then come from the URL's authority or, for forms such as "stun:host:port", from
 * opaque_host_port. The resulting URL is rebuilt from scheme, host and port alone, so a path or
 * query is dropped. Unusable entries are skipped, and builtin_stun_urls fills in when no STUN
 * entry got through.
 */
#include "libs/zeb_common/src/webrtc/ice_servers.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/url.hpp"
#include "libs/zeb_common/src/webrtc/stun_hosts.hpp"

namespace zeb_common::webrtc {
namespace {

constexpr std::string_view TARGET = "zeb_common::webrtc";
// Paired by index with BUILTIN_STUN_HOSTS: builtin_stun_urls loops over the hosts and reads the
// port at the same position, so a host added there needs a port here.
constexpr std::array<std::uint16_t, 4> BUILTIN_STUN_PORTS{3478, 19302, 3478, 443};

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Expects a sequence that sys::utf8_step has already accepted at i, with its length; nothing is
// checked here. The bytes E2 80 83 give 0x2000 | 0 | 0x03 = U+2003, which counts as white space.
char32_t decode(std::string_view bytes, std::size_t i, std::size_t length) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  switch (length) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

// Trims Unicode white space from both ends; bytes that are not UTF-8 stop it.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto step = sys::utf8_step(text, 0);
    if (!step.valid || !unicode_white_space(decode(text, 0, step.length))) break;
    text.remove_prefix(step.length);
  }
  while (!text.empty()) {
    // A character can only be measured from its lead byte, so this walks back over at most three
    // continuation bytes. The length test below then refuses a sequence that does not finish
    // exactly at the end of the text.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto step = sys::utf8_step(text, start);
    if (!step.valid || start + step.length != text.size() || !unicode_white_space(decode(text, start, step.length)))
      break;
    text.remove_suffix(step.length);
  }
  return text;
}

// A 16-bit unsigned decimal number: an optional "+", then digits only.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at or below 655359, so the 32-bit sum cannot wrap
    // however long the text is. "65535" passes and "65536" does not.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct HostPort {
  std::string host;
  std::uint16_t port = DEFAULT_ICE_PORT;
};

// The entry as it may be logged: user-info written into an opaque form
// ("user:pass@host:port") stays out of the log.
std::string loggable(std::string_view text) {
  // The last '@' counts, so a password that holds one itself is hidden whole: "user:p@ss@host:1"
  // becomes "<redacted>@host:1".
  const std::size_t at = text.rfind('@');
  return at == std::string_view::npos ? std::string(text) : "<redacted>" + std::string(text.substr(at));
}

// Host and port of the opaque form ("host:port", "[v6]:port", "host").
std::optional<HostPort> opaque_host_port(std::string_view path) {
  const std::string_view text = path.substr(0, path.find_first_of("?#"));
  if (text.empty()) return std::nullopt;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    HostPort hp{"[" + std::string(text.substr(1, close - 1)) + "]", DEFAULT_ICE_PORT};
    if (text.substr(close + 1).starts_with(':')) {
      // A port that does not parse leaves the default in place, whereas the unbracketed form below
      // drops the entry: "[::1]:99999" becomes "[::1]" with port 3478.
      if (auto port = parse_u16(text.substr(close + 2))) hp.port = *port;
    }
    return hp;
  }
  const auto colons = std::count(text.begin(), text.end(), ':');
  // With two or more colons, as in "fe80::1:3478", there is no telling where the address ends and
  // the port starts.
  if (colons >= 2) {
    log::warn(TARGET, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port", loggable(text));
    return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colons == 0 || colon == 0) return HostPort{std::string(text), DEFAULT_ICE_PORT};
  auto port = parse_u16(text.substr(colon + 1));
  if (!port) {
    log::warn(TARGET, "Ignoring ICE server {}: invalid port", loggable(text));
    return std::nullopt;
  }
  return HostPort{std::string(text.substr(0, colon)), *port};
}

std::string decoded(std::string_view text) { return sys::utf8_lossy(url::percent_decode(text)); }

}  // namespace

std::vector<std::string> builtin_stun_urls() {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < BUILTIN_STUN_HOSTS.size(); ++i)
    urls.push_back("stun:" + std::string(BUILTIN_STUN_HOSTS[i]) + ":" + std::to_string(BUILTIN_STUN_PORTS[i]));
  return urls;
}

std::vector<IceServer> parse_ice_servers(std::string_view text) {
  std::vector<IceServer> servers;
  bool stun_present = false;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    const auto parsed = url::parse_url(piece);
    if (parsed) {
      const auto& u = *parsed;
      const bool stun = u.scheme == "stun" || u.scheme == "stuns";
      const bool turn = u.scheme == "turn" || u.scheme == "turns";
      std::optional<HostPort> hp;
      if (!stun && !turn) {
        // another scheme: skipped without a message
      } else if (u.has_authority && !u.host.empty()) {
        hp = HostPort{u.host, u.port.value_or(DEFAULT_ICE_PORT)};
      } else {
        hp = opaque_host_port(u.path);
      }
      if (hp) {
        IceServer server{{}, decoded(u.username), decoded(u.password.value_or(""))};
        const std::string address = hp->host + ":" + std::to_string(hp->port);
        if (turn && (server.username.empty() || server.credential.empty())) {
          log::warn(TARGET, "Ignoring TURN server without credentials: {}:{} (use {}://user:pass@host:port)", u.scheme,
                    address, u.scheme);
        } else {
          server.urls.push_back(u.scheme + ":" + address);
          servers.push_back(std::move(server));
          // Set only once a STUN entry is accepted, so a list of TURN servers alone still gets the
          // built-in ones in front.
          stun_present = stun_present || stun;
        }
      }
    }
    // This has to come before the cut below: with comma at npos, comma + 1 wraps to 0 and the loop
    // would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!stun_present) servers.insert(servers.begin(), IceServer{builtin_stun_urls(), "", ""});
  return servers;
}

}  // namespace zeb_common::webrtc
