/*
 * Converts ICE candidates between the stack's attribute text and the JSON exchanged with the other
 * peer, returning an error value for malformed input instead of throwing. On the way out, an
 * attribute is split into fields and checked, then wrapped in a JSON object. On the way in, the
 * JSON is parsed and only its shape is judged; checking the attribute inside is a separate call.
 * The functions share no state.
 */
#include "libs/zeb_common/src/webrtc/candidate.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace zeb_common::webrtc {
namespace {

std::unexpected<IoError> invalid(std::string_view why) {
  return io_error(IoErrorKind::InvalidInput, "not an ICE candidate attribute: " + std::string(why));
}

bool ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
bool all_digits(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
// The digit check runs first, so the conversion cannot throw: "65535" passes, "70000" fails on
// range and "655360" on length.
bool valid_port(std::string_view s) { return all_digits(s, 5) && std::stoul(std::string(s)) <= 65535; }

}  // namespace

IoResult<std::string> check_candidate_attribute(std::string_view candidate) {
  constexpr std::string_view PREFIX = "candidate:";
  if (!candidate.starts_with(PREFIX)) return invalid("missing \"candidate:\"");
  std::vector<std::string_view> fields;
  std::string_view rest = candidate.substr(PREFIX.size());
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    // Without a further space this takes the whole rest. Two spaces in a row, or one right after
    // the prefix, give an empty field and are refused.
    fields.push_back(rest.substr(0, space));
    if (fields.back().empty()) return invalid("empty field");
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
    // The loop would otherwise end here without noticing the space, as nothing is left to push.
    if (rest.empty()) return invalid("trailing space");
  }
  for (std::string_view f : fields) {
    for (char c : f)
      if (c == '\0' || c == '\r' || c == '\n') return invalid("control character");
  }
  // Guards the fixed indexes below. "candidate:1 1 udp 100 host.local 5000 typ host" gives exactly
  // eight fields with "typ" at index 6; adding "raddr x rport 9" makes twelve, and 12 - 8 is even,
  // so the pairs are complete.
  if (fields.size() < 8) return invalid("too few fields");
  if (fields[0].size() > 32 || !std::all_of(fields[0].begin(), fields[0].end(), ice_char))
    return invalid("bad foundation");
  if (!all_digits(fields[1], 3)) return invalid("bad component id");
  if (!all_digits(fields[3], 10)) return invalid("bad priority");
  if (!valid_port(fields[5])) return invalid("bad port");
  if (fields[6] != "typ") return invalid("missing \"typ\"");
  if ((fields.size() - 8) % 2 != 0) return invalid("extension without value");
  for (std::size_t i = 8; i < fields.size(); i += 2) {
    if ((fields[i] == "raddr" && fields[i + 1].empty()) || (fields[i] == "rport" && !valid_port(fields[i + 1])))
      return invalid("bad related address");
  }
  return std::string(candidate);
}

IoResult<std::string> local_candidate_json(const std::string& candidate) {
  nlohmann::ordered_json object;
  object["candidate"] = candidate;
  object["sdpMid"] = "";
  object["sdpMLineIndex"] = 0;
  object["usernameFragment"] = nullptr;
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return io_error(IoErrorKind::InvalidData, e.what());
  }
}

IoResult<RemoteCandidate> read_candidate_json(std::string_view json) {
  auto fail = [](std::string_view why) {
    return io_error(IoErrorKind::InvalidData, "invalid ICE candidate: " + std::string(why));
  };
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!object.is_object()) return fail("expected a JSON object");
  const auto candidate = object.find("candidate");
  if (candidate == object.end() || !candidate->is_string()) return fail("missing field `candidate`");
  RemoteCandidate out{candidate->get<std::string>(), 0};
  if (const auto index = object.find("sdpMLineIndex"); index != object.end() && !index->is_null()) {
    // Negative and fractional numbers are not of the unsigned kind. The range is tested on 64
    // bits, because 4294967296 cut to 32 bits would become 0.
    if (!index->is_number_unsigned() || index->get<std::uint64_t>() > 0xffffffffu)
      return fail("`sdpMLineIndex` is not a 32-bit unsigned number");
    out.mline_index = index->get<std::uint32_t>();
  }
  return out;
}

}  // namespace zeb_common::webrtc
