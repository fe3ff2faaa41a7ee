// Reads arbitrary bytes as each text a WebRTC peer sends: the endpoint text
// (and, behind it, the session-description JSON), the SDP with its
// fingerprint, and the candidate JSON with its attribute. Nothing may crash;
// what reads writes back and reads again to the same values, the endpoint
// carries any UTF-8 text unchanged, dropping candidate lines changes neither
// an SDP's fingerprint nor a second dropping (but for a last line ending in
// a lone carriage return, which the two read differently), and the
// fingerprint read from the text equals the one read from its parsed form.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/report.hpp"
#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "libs/zeb_common/src/webrtc/candidate.hpp"
#include "libs/zeb_common/src/webrtc/endpoint.hpp"
#include "libs/zeb_common/src/webrtc/sdp.hpp"

namespace webrtc = zeb_common::webrtc;

namespace {

using fuzz_report::die;

// Both fail alike or give the same fingerprint.
template <class A, class B>
bool same_result(const A& a, const B& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().message == b.error().message;
}

void check_description(std::string_view input, std::string_view json) {
  auto description = webrtc::read_session_description(json);
  if (!description) return;
  for (const bool relay_only : {false, true}) {
    auto endpoint = webrtc::build_webrtc_endpoint(*description, relay_only);
    if (!endpoint) die("description that reads cannot be written", input, endpoint.error().message);
    auto decoded = webrtc::parse_webrtc_endpoint(*endpoint);
    if (!decoded) die("written endpoint does not read", input, *endpoint);
    auto again = webrtc::read_session_description(*decoded);
    if (!again) die("written description does not read", input, *decoded);
    if (again->type != description->type || again->sdp != webrtc::strip_candidate_lines(description->sdp))
      die("written description reads back different", input, *decoded);
  }
}

void check_endpoint(std::string_view text) {
  if (auto decoded = webrtc::parse_webrtc_endpoint(text)) check_description(text, *decoded);
  const std::string wrapped = std::string(webrtc::ENDPOINT_PREFIX) + zeb_common::password_security::base64_encode(text);
  auto carried = webrtc::parse_webrtc_endpoint(wrapped);
  if (carried.has_value() != sys::is_valid_utf8(text)) die("endpoint refuses UTF-8 or accepts other bytes", text);
  if (carried && *carried != text) die("endpoint does not carry its text unchanged", text, *carried);
  check_description(text, text);
}

void check_sdp(std::string_view text) {
  const std::string stripped = webrtc::strip_candidate_lines(text);
  if (webrtc::strip_candidate_lines(stripped) != stripped)
    die("dropping candidate lines twice differs", text, stripped);
  auto sdp = webrtc::parse_sdp(text);
  auto fingerprint = webrtc::sdp_fingerprint(text);
  if (!sdp) {
    if (fingerprint) die("fingerprint of a text that does not parse", text, *fingerprint);
    return;
  }
  if (!same_result(fingerprint, webrtc::sdp_fingerprint(*sdp))) die("fingerprint differs from the parsed one", text);
  (void)webrtc::sdp_ice_ufrag(*sdp);
  // The SDP reader also takes a carriage return as the end of a last line
  // without a line feed, where the endpoint's rebuilding keeps it in the line.
  if (text.ends_with('\r')) return;
  if (!webrtc::parse_sdp(stripped)) die("SDP without its candidate lines does not parse", text, stripped);
  if (!same_result(fingerprint, webrtc::sdp_fingerprint(std::string_view(stripped))))
    die("dropping candidate lines changes the fingerprint", text, stripped);
}

void check_candidate(std::string_view text) {
  if (auto checked = webrtc::check_candidate_attribute(text)) {
    if (*checked != text) die("checked candidate differs from its text", text, *checked);
  }
  auto remote = webrtc::read_candidate_json(text);
  if (!remote) return;
  auto json = webrtc::local_candidate_json(remote->candidate);
  if (!json) die("candidate that reads cannot be written", text, json.error().message);
  auto again = webrtc::read_candidate_json(*json);
  if (!again || again->candidate != remote->candidate || again->mline_index != 0)
    die("written candidate reads back different", text, *json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_endpoint(text);
  check_sdp(text);
  check_candidate(text);
  return 0;
}
