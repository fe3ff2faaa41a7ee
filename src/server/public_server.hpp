#pragma once
// Whether a server address belongs to the maker's public domain.
#include <optional>
#include <string>
#include <string_view>

namespace libquillmar::server {

// The host of a URL as its normalised form writes it (ASCII lower case, an
// IPv6 literal with its brackets); nothing when the text is not a URL or the
// URL has no host. Only what the public-server test needs: no percent
// decoding, no international names (a non-ASCII host is not read).
std::optional<std::string> url_host_lower(std::string_view url);

// `is_public_server` against a given domain (lower case, no trailing dot).
bool is_public_server(std::string_view address, std::string_view domain);
// Against the built-in PUBLIC_SERVER_DOMAIN.
bool is_public_server(std::string_view address);

}  // namespace libquillmar::server
