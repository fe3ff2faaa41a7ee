/*
 * Splits SDP text into session and media attributes and looks up two values in them. parse_sdp
 * files an attribute under the latest "m=" line, or under the session while there is none;
 * sdp_fingerprint and sdp_ice_ufrag then try the session before the "application" sections. Other
 * line types are checked for form and dropped.
 */
#include "libs/zeb_common/src/webrtc/sdp.hpp"

#include <fmt/format.h>

namespace zeb_common::webrtc {
namespace {

std::unexpected<IoError> parse_error(std::size_t line, std::string_view what) {
  return io_error(IoErrorKind::InvalidData, fmt::format("SDP parse error: line {}: {}", line, what));
}

std::optional<std::string> find_value(const std::vector<SdpAttribute>& attributes, std::string_view name,
                                      bool flag_ends_search) {
  // A match without a value is passed over, unless flag_ends_search is set: then the first such
  // match gives up on the whole list.
  for (const auto& a : attributes) {
    if (a.name != name) continue;
    if (a.value) return a.value;
    if (flag_ends_search) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

IoResult<Sdp> parse_sdp(std::string_view text) {
  Sdp sdp;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    // An empty line is an error too, while a type with nothing after the '=' gets past this test.
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=')
      return parse_error(number, "expected <type>=<value>");
    const std::string_view value = line.substr(2);
    if (number == 1) {
      if (line != "v=0") return parse_error(number, "the description must start with v=0");
      continue;
    }
    if (line[0] == 'm') {
      const std::string_view media = value.substr(0, value.find(' '));
      if (media.empty()) return parse_error(number, "empty media name");
      sdp.media.push_back(SdpMedia{std::string(media), {}});
    } else if (line[0] == 'a') {
      // Only the first colon splits, since values hold colons themselves: "fingerprint:sha-256
      // AB:CD" gives the name "fingerprint" and the value "sha-256 AB:CD".
      const std::size_t colon = value.find(':');
      SdpAttribute attribute{std::string(value.substr(0, colon)), std::nullopt};
      if (attribute.name.empty()) return parse_error(number, "empty attribute name");
      if (colon != std::string_view::npos) attribute.value = std::string(value.substr(colon + 1));
      (sdp.media.empty() ? sdp.attributes : sdp.media.back().attributes).push_back(std::move(attribute));
    }
  }
  if (number == 0) return parse_error(1, "the description must start with v=0");
  return sdp;
}

IoResult<std::string> sdp_fingerprint(const Sdp& sdp) {
  if (auto v = find_value(sdp.attributes, "fingerprint", false)) return *v;
  for (const auto& m : sdp.media) {
    if (m.media != "application") continue;
    if (auto v = find_value(m.attributes, "fingerprint", true)) return *v;
  }
  return io_error(IoErrorKind::InvalidData, "SDP fingerprint attribute not found");
}

IoResult<std::string> sdp_fingerprint(std::string_view text) {
  auto sdp = parse_sdp(text);
  if (!sdp) return std::unexpected(std::move(sdp).error());
  return sdp_fingerprint(*sdp);
}

std::string sdp_ice_ufrag(const Sdp& sdp) {
  if (auto v = find_value(sdp.attributes, "ice-ufrag", false)) return *v;
  for (const auto& m : sdp.media) {
    // The first application section decides, even when it has no ufrag; sdp_fingerprint would go
    // on to the next one.
    if (m.media == "application") return find_value(m.attributes, "ice-ufrag", false).value_or("");
  }
  return "";
}

}  // namespace zeb_common::webrtc
