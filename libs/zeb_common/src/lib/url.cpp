/*
 * Splits URL text into its parts and decodes percent escapes. parse_url trims the ends, reads the
 * scheme and looks it up in SPECIAL; that answer steers the rest: how slashes are skipped, whether
 * a backslash ends the authority, whether an empty host is refused and whether the host is
 * lowered. The tail goes through split_tail first, then user-info, port and host are cut from the
 * authority. The first broken rule ends the parse with an error, so no half-filled Url gets out.
 */
#include "libs/zeb_common/src/lib/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace zeb_common::url {
namespace {

// The port of "file" is 0 but still present, so a lookup must be tested with has_value(), not
// against zero.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 6> SPECIAL{
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0}}};

bool forbidden_host_char(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%';
}

void to_lower(std::string& s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

// Path, query and fragment of what follows the scheme or the authority.
void split_tail(std::string_view rest, Url& url) {
  // The fragment is cut first because a "?" after the "#" belongs to it: "/a?x#y?z" gives path
  // "/a", query "x" and fragment "y?z".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path.assign(rest);
}

std::unexpected<sys::Error> refuse(const char* why) { return sys::fail(sys::ErrorKind::InvalidInput, why); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  for (auto [name, port] : SPECIAL)
    if (name == scheme) return port;
  return std::nullopt;
}

sys::Result<Url> parse_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  Url url;
  std::size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return refuse("relative URL without a base");
  while (i < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return refuse("relative URL without a base");
  url.scheme.assign(text.substr(0, i));
  to_lower(url.scheme);
  std::string_view rest = text.substr(i + 1);
  const auto special_port = special_default_port(url.scheme);
  const bool special = special_port.has_value();
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    url.opaque_path = !rest.starts_with('/');
    split_tail(rest, url);
    return url;
  }
  url.has_authority = true;
  const std::size_t authority_end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, authority_end);
  split_tail(authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end), url);
  // The last "@" ends the user-info and the first ":" inside it starts the password, so
  // "a@b:c:d@host" has username "a@b" and password "c:d".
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
    if (close == std::string_view::npos) return refuse("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    // inet_pton needs a terminated string, hence the copy without brackets.
    std::string inner(authority.substr(1, close - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return refuse("invalid IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("invalid port number");
      port = after.substr(1);
      has_port = true;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Cutting at the first colon leaves "80:90" as the port of "host:80:90", which the digit check
    // then refuses.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  // A bare trailing colon, as in "host:", means no port and is not an error.
  if (has_port && !port.empty()) {
    // The limit of five digits keeps std::stoul from throwing on overflow; 65536 to 99999 are
    // caught by the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse("invalid port number");
    const unsigned long value = std::stoul(std::string(port));
    if (value > 65535) return refuse("invalid port number");
    if (!special_port || value != *special_port) url.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) {
    if (special) return refuse("empty host");
    return url;
  }
  if (!host.starts_with('[')) {
    for (char c : host) {
      // A domain (the host of a special URL) also refuses controls and DEL.
      const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      if (forbidden_host_char(c) || (special && control)) return refuse("invalid domain character");
    }
  }
  url.host.assign(host);
  if (special) to_lower(url.host);
  return url;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%41%4" becomes "A%4". Output is not scanned again:
    // "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace zeb_common::url
