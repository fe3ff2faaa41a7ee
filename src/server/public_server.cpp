/*
 * Decides whether a server address lies under a given domain by pulling out its host and comparing
 * names. parse_url strips the scheme, slashes, user info and port from the text in that order and
 * lower-cases what is left. url_host_lower hands out that host, and is_public_server compares it
 * with the domain, reading an address without a scheme a second time as an http URL. There is no
 * shared state: the helpers work on views into the caller's text, and just the scheme and the
 * final host are copied.
 */
#include "src/server/public_server.hpp"

#include <charconv>

#include "src/server/server_settings.hpp"

namespace libquillmar::server {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Characters that may not appear in a host name.
bool forbidden_in_host(char c) {
  // The cast keeps bytes from 0x80 up out of this range where char is signed; there 0xC3 would
  // otherwise be negative and pass as a control character.
  if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Takes the text between the brackets, without them.
bool valid_ipv6_literal(std::string_view inner) {
  if (inner.empty()) return false;
  for (char c : inner) {
    bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return inner.find(':') != std::string_view::npos;
}

std::string_view trim_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

struct ParsedUrl {
  std::optional<std::string> host;  // absent when the URL has none
};

// Nothing when the text is not an absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  text = trim_controls(text);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(lower(c));
  }
  std::string_view rest = text.substr(colon + 1);
  bool special = is_special_scheme(scheme);
  // A special scheme accepts either kind of slash in any number, so "http:example.org" and
  // "http:\\example.org" both give example.org.
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return ParsedUrl{};  // an opaque path: no host
  }
  std::size_t end = 0;
  while (end < rest.size()) {
    char c = rest[end];
    // A backslash ends the authority only for special schemes; elsewhere it stays in the host and
    // is refused below.
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    // For "[::1]:80" close is 4, so the inner text is the 3 characters from index 1, "::1". The
    // host keeps its brackets and ":80" is left for the port.
    if (close == std::string_view::npos || !valid_ipv6_literal(authority.substr(1, close - 1))) {
      return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    std::size_t port_colon = authority.find(':');
    // Without a colon port_colon is npos, and substr then takes the whole authority.
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    for (char c : host) {
      if (forbidden_in_host(c) || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
  }
  // An empty port, as in "example.org:", is accepted like no port. The port is checked here but
  // not returned.
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text: "80a" stops at the 'a', and 65536 is out of range.
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
    }
  }
  if (host.empty()) {
    if (special && scheme != "file") return std::nullopt;  // a special URL needs a host
    return ParsedUrl{};
  }
  std::string lowered;
  lowered.reserve(host.size());
  for (char c : host) lowered.push_back(lower(c));
  return ParsedUrl{std::move(lowered)};
}

}  // namespace

std::optional<std::string> url_host_lower(std::string_view url) {
  auto parsed = parse_url(url);
  // Text that is no URL and a URL without a host look the same to the caller: both give nothing.
  if (!parsed) return std::nullopt;
  return parsed->host;
}

bool is_public_server(std::string_view address, std::string_view domain) {
  auto host = url_host_lower(address);
  if (!host) host = url_host_lower("http://" + std::string(address));
  if (!host) return false;
  std::string_view name = *host;
  // One trailing dot, the fully qualified form, is dropped so that "example.org." equals the
  // domain.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name == domain) return true;
  // The character before the suffix must be a dot. With the domain "example.org" (11 characters),
  // "a.example.org" has 13 and index 1 holds the dot, while "myexample.org" has 'y' there and
  // fails. The size test comes first so that the index cannot underflow.
  return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

bool is_public_server(std::string_view address) { return is_public_server(address, PUBLIC_SERVER_DOMAIN); }

}  // namespace libquillmar::server
