/*
 * Turns a session description into endpoint text and back. Building strips the candidate lines,
 * writes a JSON object and appends its base64 form to the prefix. Reading takes two calls in
 * order: parse_webrtc_endpoint yields the JSON text, and read_session_description takes the type
 * and SDP out of that text. The functions share no state, and failures come back as IoError
 * values.
 */
#include "libs/zeb_common/src/webrtc/endpoint.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "libs/platform/utf8.hpp"

namespace zeb_common::webrtc {
namespace {

std::unexpected<IoError> invalid_description(std::string_view what) {
  return io_error(IoErrorKind::InvalidData, "invalid session description: " + std::string(what));
}

}  // namespace

// A last line without LF is kept and gains CRLF: "a=mid:0\na=candidate:1 x\ns=-" becomes
// "a=mid:0\r\ns=-\r\n". Empty input gives empty output.
std::string strip_candidate_lines(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size() + 16);
  while (!sdp.empty()) {
    const std::size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    sdp = lf == std::string_view::npos ? std::string_view() : sdp.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

IoResult<std::string> build_webrtc_endpoint(const SessionDescription& description, bool relay_only) {
  nlohmann::json object = nlohmann::json::object();  // std::map: members in sorted order
  if (!relay_only) object["ice_policy"] = "all";
  object["sdp"] = strip_candidate_lines(description.sdp);
  object["type"] = std::string(sdp_type_name(description.type));
  std::string json;
  // dump() throws when a string is not UTF-8, and the SDP is copied in unchecked.
  try {
    json = object.dump();
  } catch (const nlohmann::json::exception& e) {
    return io_error(IoErrorKind::InvalidData, e.what());
  }
  std::string out(ENDPOINT_PREFIX);
  // This length counts the terminating zero: 30 JSON bytes give 41, which is 40 characters plus
  // the zero that the last resize drops.
  const std::size_t encoded = sodium_base64_encoded_len(json.size(), sodium_base64_VARIANT_ORIGINAL);
  const std::size_t start = out.size();
  out.resize(start + encoded);
  sodium_bin2base64(out.data() + start, encoded, reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

IoResult<std::string> parse_webrtc_endpoint(std::string_view text) {
  if (!text.starts_with(ENDPOINT_PREFIX)) return io_error(IoErrorKind::InvalidInput, "Invalid WebRTC endpoint format");
  const std::string_view encoded = text.substr(ENDPOINT_PREFIX.size());
  // An upper bound: 8 characters decode to at most 6 bytes and get 9. The extra 3 cover a cut-off
  // last group.
  std::string decoded(encoded.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still returns 0, so
  // the end comparison is what rejects trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                        encoded.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size()) {
    return io_error(IoErrorKind::InvalidInput, "Failed to decode Base64 SDP");
  }
  decoded.resize(length);
  if (!sys::is_valid_utf8(decoded))
    return io_error(IoErrorKind::InvalidInput, "Failed to convert decoded bytes to UTF-8");
  return decoded;
}

IoResult<SessionDescription> read_session_description(std::string_view json) {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return invalid_description(e.what());
  }
  if (!object.is_object()) return invalid_description("expected a JSON object");
  // The checks run in a fixed order and the first failure names the error, so an empty object
  // reports `type`, not `sdp`.
  const auto type = object.find("type");
  if (type == object.end()) return invalid_description("missing field `type`");
  const auto sdp = object.find("sdp");
  if (sdp == object.end()) return invalid_description("missing field `sdp`");
  if (!type->is_string()) return invalid_description("`type` is not a string");
  if (!sdp->is_string()) return invalid_description("`sdp` is not a string");
  const auto parsed = sdp_type_from_name(type->get_ref<const std::string&>());
  if (!parsed) return invalid_description("unknown type `" + type->get<std::string>() + "`");
  return SessionDescription{*parsed, sdp->get<std::string>()};
}

}  // namespace zeb_common::webrtc
