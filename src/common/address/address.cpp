/*
 * Classifies server address texts and moves or appends their port. Both rewriting functions ask
 * the IPv6 pattern first, because a bare literal is full of colons and would otherwise pass for
 * host and port. Moving a port is a split, a strict number parse and a rebuild; a failure at any
 * stage hands back the caller's text.
 */
#include "src/common/address/address.hpp"

#include <re2/re2.h>

#include <charconv>
#include <optional>
#include <vector>

namespace libquillmar::common {
namespace {

// RE2 runs in linear time, so server-supplied texts of any length are safe here.
const RE2& ipv6_literal_pattern() {
  // Built once on first use and never deleted, so it stays usable while other statics are being
  // destroyed.
  static const RE2* pattern =
      new RE2(R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return *pattern;
}

// Yields at least one part: "a:" gives "a" and "", and a text without the separator comes back
// whole. The separator must not be empty, or start would never advance.
std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A signed 32-bit decimal with an optional sign, nothing else around it.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars accepts a minus but no plus, so one plus is stripped here; the second check keeps
  // "+-5" from parsing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<host><separator><port>" with exactly one separator and a port above 0.
std::optional<std::string> moved_port(std::string_view text, std::string_view separator, std::int32_t delta) {
  const auto parts = split_all(text, separator);
  // Splitting "[2001:db8::1]:21116" on "]:" leaves the literal's own colons alone and gives
  // "[2001:db8::1" and "21116".
  if (parts.size() != 2) return std::nullopt;
  const auto port = parse_i32(parts[1]);
  if (!port || *port <= 0) return std::nullopt;
  // In 64 bits the sum cannot overflow whatever the delta.
  return std::string(parts[0]) + std::string(separator) +
         std::to_string(static_cast<std::int64_t>(*port) + static_cast<std::int64_t>(delta));
}

}  // namespace

bool is_ipv6_literal_text(std::string_view text) {
  const auto& pattern = ipv6_literal_pattern();
  return pattern.ok() && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

std::string offset_port(std::string_view address, std::int32_t delta) {
  if (is_ipv6_literal_text(address)) {
    if (address.starts_with('[')) return moved_port(address, "]:", delta).value_or(std::string(address));
    return std::string(address);
  }
  if (address.find(':') != std::string_view::npos)
    return moved_port(address, ":", delta).value_or(std::string(address));
  return std::string(address);
}

std::string with_default_port(std::string_view server) {
  if (is_ipv6_literal_text(server)) {
    if (server.starts_with('[')) return std::string(server);
    return "[" + std::string(server) + "]:" + std::to_string(RENDEZVOUS_PORT);
  }
  if (server.find(':') != std::string_view::npos) return std::string(server);
  return std::string(server) + ":" + std::to_string(RENDEZVOUS_PORT);
}

}  // namespace libquillmar::common
