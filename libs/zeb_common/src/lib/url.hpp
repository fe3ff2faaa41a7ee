#pragma once
// The one URL parser of the library: the parts of a URL that the proxy
// setting and the ICE server list need, after the URL standard's rules for
// schemes, authorities, hosts, ports, opaque paths, queries and fragments.
// Not applied: percent-encoding of the parts, IDNA, IPv4 number forms, dot
// segments and the removal of tabs and newlines inside the text; hosts and
// user-info are kept as written (IPv6 literals validated, not rewritten).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/platform/error.hpp"

namespace zeb_common::url {

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  // Lower case for special schemes, IPv6 in brackets; empty: none (or empty).
  std::string host;
  // An explicit port; absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port;
  bool has_authority = false;  // "scheme://" (or any special scheme)
  // The path as written: "host:port" for "stun:host:port" (an opaque path),
  // "/a/b" after an authority.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443,
// ftp 21, file 0); nothing for the others.
std::optional<std::uint16_t> special_default_port(std::string_view scheme);

// The URL, or why the text is not one (InvalidInput: "relative URL without a
// base", "invalid port number", "empty host", "invalid IPv6 address",
// "invalid domain character").
sys::Result<Url> parse_url(std::string_view text);

// "%XX" escapes replaced by their bytes; malformed escapes stay as written.
std::string percent_decode(std::string_view text);

}  // namespace zeb_common::url
