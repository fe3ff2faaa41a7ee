#pragma once
// Server address texts as the rendezvous side writes them: "host",
// "host:port", a bare IPv6 literal or "[literal]:port".
#include <cstdint>
#include <string>
#include <string_view>

namespace libquillmar::common {

// The rendezvous server's default port; the NAT test also uses the one below it.
inline constexpr std::int32_t RENDEZVOUS_PORT = 21116;
// Connect time-out towards a rendezvous server.
inline constexpr std::uint64_t CONNECT_TIMEOUT_MS = 18000;

// Whether the whole text is a bare IPv6 literal or "[literal]:port" in the
// loose form servers use (hex groups joined by one or two colons, so "cafe:80"
// counts as a literal and "::1" does not).
bool is_ipv6_literal_text(std::string_view text);

// Moves the port of "host:port" or "[literal]:port" by `delta`; every other
// text (no port, a port that is not a number above 0, a bare literal, more
// than one colon) comes back unchanged.
std::string offset_port(std::string_view address, std::int32_t delta);

// Appends RENDEZVOUS_PORT to a text without one, bracketing a bare IPv6
// literal; a text holding any colon otherwise comes back unchanged.
std::string with_default_port(std::string_view server);

}  // namespace libquillmar::common
