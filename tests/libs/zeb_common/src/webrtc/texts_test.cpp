// The texts of the WebRTC transport: ICE server lists, endpoint texts,
// session descriptions, SDP fingerprints and candidate JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "libs/zeb_common/src/webrtc/candidate.hpp"
#include "libs/zeb_common/src/webrtc/endpoint.hpp"
#include "libs/zeb_common/src/webrtc/ice_servers.hpp"
#include "libs/zeb_common/src/webrtc/sdp.hpp"
#include "libs/zeb_common/src/webrtc/stun_hosts.hpp"

namespace {

namespace webrtc = zeb_common::webrtc;
namespace zlog = zeb_common::log;
using webrtc::IceServer;
using zeb_common::password_security::base64_encode;

TEST(WebRtcIceServers, OptionTexts) {
  const IceServer builtin{webrtc::builtin_stun_urls(), "", ""};
  struct Row {
    std::string text;
    std::vector<IceServer> servers;
    std::vector<std::string> warnings;
  };
  const Row rows[] = {
      {"", {builtin}, {}},
      {"turn:127.0.0.1:3478",
       {builtin},
       {"Ignoring TURN server without credentials: turn:127.0.0.1:3478 (use turn://user:pass@host:port)"}},
      {"turn://u@127.0.0.1",
       {builtin},
       {"Ignoring TURN server without credentials: turn:127.0.0.1:3478 (use turn://user:pass@host:port)"}},
      {"stun:[::1]:3478", {{{"stun:[::1]:3478"}, "", ""}}, {}},
      {"stun:[::1]", {{{"stun:[::1]:3478"}, "", ""}}, {}},
      {"stun:[::1]:70000", {{{"stun:[::1]:3478"}, "", ""}}, {}},
      {"stun:::1", {builtin}, {"Ignoring ICE server ::1: bracket IPv6 literals as [addr]:port"}},
      {"stun:127.0.0.1:70000", {builtin}, {"Ignoring ICE server 127.0.0.1:70000: invalid port"}},
      {"stun:127.0.0.1:", {builtin}, {"Ignoring ICE server 127.0.0.1:: invalid port"}},
      {"turn://user:p%40ss@127.0.0.1", {builtin, {{"turn:127.0.0.1:3478"}, "user", "p@ss"}}, {}},
      {"turns://u:%FF@[::1]:5349", {builtin, {{"turns:[::1]:5349"}, "u", "\xEF\xBF\xBD"}}, {}},
      {"stun://u:p@127.0.0.1", {{{"stun:127.0.0.1:3478"}, "u", "p"}}, {}},  // STUN keeps its credentials
      {"http://127.0.0.1,not a url,,stun:[::1,stun:?x", {builtin}, {}},     // skipped without a message
      {"stun:127.0.0.1:3478, turn://u:p@127.0.0.1:3479",
       {{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:127.0.0.1:3479"}, "u", "p"}},
       {}},
      {"\xC2\xA0 STUN:127.0.0.1:+3478?transport=udp\xE2\x80\x83", {{{"stun:127.0.0.1:3478"}, "", ""}}, {}},
      {"stuns:h", {{{"stuns:h:3478"}, "", ""}}, {}},
      {"stun::3478", {{{"stun::3478:3478"}, "", ""}}, {}},  // a lone leading ":" belongs to the host
      // Credentials written into the opaque form stay out of the log.
      {"turn:user:secret@127.0.0.1:3478",
       {builtin},
       {"Ignoring ICE server <redacted>@127.0.0.1:3478: bracket IPv6 literals as [addr]:port"}},
      {"stun:u@h:x", {builtin}, {"Ignoring ICE server <redacted>@h:x: invalid port"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    zlog::Capture capture;
    EXPECT_EQ(webrtc::parse_ice_servers(row.text), row.servers);
    std::vector<std::string> warnings;
    for (const auto& r : capture.records())
      if (r.level == zlog::Level::Warn && r.target == "zeb_common::webrtc") warnings.push_back(r.message);
    EXPECT_EQ(warnings, row.warnings);
  }
}

TEST(WebRtcIceServers, BuiltInEntryHasFourUrlsOnTheirPorts) {
  const auto urls = webrtc::builtin_stun_urls();
  ASSERT_EQ(urls.size(), 4u);
  const char* ports[] = {":3478", ":19302", ":3478", ":443"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(urls[i], "stun:" + std::string(webrtc::BUILTIN_STUN_HOSTS[i]) + ports[i]);
    // The build's placeholders lie under a reserved name.
    EXPECT_TRUE(webrtc::BUILTIN_STUN_HOSTS[i].ends_with(".example.net")) << webrtc::BUILTIN_STUN_HOSTS[i];
  }
}

TEST(WebRtcEndpoint, BuildWritesSortedCompactJsonWithoutCandidates) {
  struct Row {
    webrtc::SessionDescription description;
    bool relay_only;
    std::string json;
  };
  const Row rows[] = {
      {{webrtc::SdpType::Offer, "v=0\r\na=candidate:1 1 UDP 1 1.2.3.4 5 typ host\r\na=end-of-candidates\r\n"},
       false,
       R"({"ice_policy":"all","sdp":"v=0\r\n","type":"offer"})"},
      {{webrtc::SdpType::Answer, "a=candidate:x\nm=application 9 x\na=candidate:y"},
       true,
       R"({"sdp":"m=application 9 x\r\n","type":"answer"})"},
      {{webrtc::SdpType::Pranswer, "a\n\nb\r\n\r\n"}, true, R"({"sdp":"a\r\n\r\nb\r\n\r\n","type":"pranswer"})"},
      {{webrtc::SdpType::Rollback, "a\rb\nc\r"}, true, R"({"sdp":"a\rb\r\nc\r\r\n","type":"rollback"})"},
      {{webrtc::SdpType::Unspecified, "q=\"\\\x01\"\n"}, true, R"({"sdp":"q=\"\\\u0001\"\r\n","type":"Unspecified"})"},
      {{webrtc::SdpType::Offer, ""}, true, R"({"sdp":"","type":"offer"})"},
      {{webrtc::SdpType::Offer, "a=cand\xC3\xA9"}, true, "{\"sdp\":\"a=cand\xC3\xA9\\r\\n\",\"type\":\"offer\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    const auto endpoint = webrtc::build_webrtc_endpoint(row.description, row.relay_only);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
    EXPECT_EQ(*endpoint, "webrtc://" + base64_encode(row.json));
    const auto decoded = webrtc::parse_webrtc_endpoint(*endpoint);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, row.json);
    const auto read = webrtc::read_session_description(*decoded);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->type, row.description.type);
    EXPECT_EQ(read->sdp, webrtc::strip_candidate_lines(row.description.sdp));
  }
  const auto bad = webrtc::build_webrtc_endpoint({webrtc::SdpType::Offer, "v=\xFF"}, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("invalid UTF-8"), std::string::npos) << bad.error().message;
}

TEST(WebRtcEndpoint, ParseIsStrict) {
  const std::string json = R"({"sdp":"v=0\r\n","type":"offer"})";
  const std::string encoded = base64_encode(json);
  std::string unpadded = base64_encode("ab");
  ASSERT_TRUE(unpadded.ends_with("="));
  unpadded.pop_back();
  struct Row {
    std::string text;
    std::string result;  // the decoded text or the error message
    bool ok;
  };
  const Row rows[] = {
      {"webrtc://", "", true},
      {"webrtc://" + encoded, json, true},
      {"WEBRTC://" + encoded, "Invalid WebRTC endpoint format", false},
      {"webrtc:/" + encoded, "Invalid WebRTC endpoint format", false},
      {"webrtc:/", "Invalid WebRTC endpoint format", false},
      {"", "Invalid WebRTC endpoint format", false},
      {"webrtc://" + unpadded, "Failed to decode Base64 SDP", false},
      {"webrtc://" + encoded + "!", "Failed to decode Base64 SDP", false},
      {"webrtc://" + encoded.substr(0, 8) + " " + encoded.substr(8), "Failed to decode Base64 SDP", false},
      {"webrtc://YR==", "Failed to decode Base64 SDP", false},  // non-zero padding bits
      {"webrtc://" + base64_encode("\xC3\x28"), "Failed to convert decoded bytes to UTF-8", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto decoded = webrtc::parse_webrtc_endpoint(row.text);
    ASSERT_EQ(decoded.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*decoded, row.result);
    } else {
      EXPECT_EQ(decoded.error().message, row.result);
      EXPECT_EQ(decoded.error().kind, sys::ErrorKind::InvalidInput);
    }
  }
}

TEST(WebRtcEndpoint, SessionDescriptionMembers) {
  const auto ok = webrtc::read_session_description(R"({"type":"offer","sdp":"x","ice_policy":"all","z":[1]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->type, webrtc::SdpType::Offer);
  EXPECT_EQ(ok->sdp, "x");
  const std::pair<std::string, std::string> bad[] = {
      {R"({"sdp":"x"})", "invalid session description: missing field `type`"},
      {R"({"type":"offer"})", "invalid session description: missing field `sdp`"},
      {R"({"type":"Offer","sdp":"x"})", "invalid session description: unknown type `Offer`"},
      {R"({"type":1,"sdp":"x"})", "invalid session description: `type` is not a string"},
      {R"(["offer"])", "invalid session description: expected a JSON object"},
  };
  for (const auto& [text, message] : bad) {
    const auto r = webrtc::read_session_description(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_FALSE(webrtc::read_session_description("{").has_value());
}

TEST(WebRtcSdp, FingerprintAndUfrag) {
  struct Row {
    std::string sdp;
    std::string fingerprint;  // or the error
    std::string ufrag;
  };
  const Row rows[] = {
      {"v=0\r\na=fingerprint:sha-256 AA\r\nm=application 9 x\r\na=fingerprint:sha-256 BB\r\n", "sha-256 AA", ""},
      {"v=0\na=ice-ufrag:s\nm=audio 9 x\na=fingerprint:sha-256 CC\nm=application 9 x\na=ice-ufrag:m\n"
       "a=fingerprint:sha-256 DD\n",
       "sha-256 DD", "s"},
      {"v=0\nm=application 9 x\na=fingerprint\na=fingerprint:sha-256 EE\nm=application 9 y\n"
       "a=fingerprint:sha-256 FF\na=ice-ufrag:u2\n",
       "sha-256 FF", ""},
      {"v=0\r\nm=application 9 x\r\na=ice-ufrag:abc\r\n", "SDP fingerprint attribute not found", "abc"},
      {"v=1\r\n", "SDP parse error: line 1: the description must start with v=0", ""},
      {"v=0\r\nbogus\r\n", "SDP parse error: line 2: expected <type>=<value>", ""},
      {"v=0\r\n\r\na=x\r\n", "SDP parse error: line 2: expected <type>=<value>", ""},
      {"", "SDP parse error: line 1: the description must start with v=0", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sdp);
    const auto fingerprint = webrtc::sdp_fingerprint(std::string_view(row.sdp));
    EXPECT_EQ(fingerprint ? *fingerprint : fingerprint.error().message, row.fingerprint);
    if (auto parsed = webrtc::parse_sdp(row.sdp)) {
      EXPECT_EQ(webrtc::sdp_ice_ufrag(*parsed), row.ufrag);
    }
  }
}

TEST(WebRtcCandidate, AttributeChecksAndJson) {
  const std::string host = "candidate:1 1 UDP 2122252543 127.0.0.1 40001 typ host";
  ASSERT_TRUE(webrtc::check_candidate_attribute(host).has_value());
  EXPECT_EQ(*webrtc::local_candidate_json(host),
            R"({"candidate":"candidate:1 1 UDP 2122252543 127.0.0.1 40001 typ host","sdpMid":"",)"
            R"("sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_TRUE(webrtc::check_candidate_attribute(
                  "candidate:a+/ 2 tcp 1 ::1 9 typ srflx raddr 0.0.0.0 rport 0 tcptype active generation 0")
                  .has_value());
  for (const char* bad :
       {"1 1 UDP 1 h 1 typ host", "candidate:1 1 UDP 1 h 1 host x", "candidate:1 1 UDP 1 h 70000 typ host",
        "candidate:1 1 UDP x h 1 typ host", "candidate:1 1 UDP 1 h 1 typ", "candidate:1  1 UDP 1 h 1 typ host",
        "candidate:1 1 UDP 1 h 1 typ host generation"}) {
    const auto r = webrtc::check_candidate_attribute(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message.starts_with("not an ICE candidate attribute: ")) << r.error().message;
  }
  EXPECT_FALSE(webrtc::local_candidate_json("candidate:1 1 UDP 1 h 1 typ host x \xFF").has_value());

  const auto remote = webrtc::read_candidate_json(R"({"candidate":"candidate:x","sdpMLineIndex":2,"sdpMid":"0"})");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->candidate, "candidate:x");
  EXPECT_EQ(remote->mline_index, 2u);
  EXPECT_FALSE(webrtc::read_candidate_json(R"({"sdpMLineIndex":0})").has_value());
  EXPECT_FALSE(webrtc::read_candidate_json(R"({"candidate":"c","sdpMLineIndex":-1})").has_value());
}

}  // namespace
