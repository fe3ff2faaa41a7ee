// The webrtcbin stack under the transport, against aiortc in both roles, in
// a network namespace of the test's own; and its own texts.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/socket_client/socket_client.hpp"
#include "libs/zeb_common/src/stream/stream.hpp"
#include "libs/zeb_common/src/webrtc/candidate.hpp"
#include "libs/zeb_common/src/webrtc/data_stream.hpp"
#include "tests/libs/zeb_common/src/webrtc/gst/gst_world.hpp"
#include "tests/support/privileges.hpp"

namespace {

using namespace gst_test;
namespace gst = zeb_common::webrtc::gst;
namespace zlog = zeb_common::log;

#define ENTER_NAMESPACE_OR_SKIP()                                                \
  if (auto why = enter_loopback_namespace()) {                                   \
    QM_SKIP_WITHOUT_PRIVILEGE("needs a network namespace of its own: " << *why); \
  }

const std::vector<std::size_t> SIZES{0, 1, 60000, 60001, 120000, 1 << 20};

// Both sides exchange every size, then aiortc closes: the stream ends.
void exchange_and_close(World& world, webrtc::WebRtcDataStream& stream, Aiortc& peer) {
  for (std::size_t n : SIZES) {
    const auto message = pattern(n);
    auto sent = world.run(webrtc::webrtc_stream_send(stream, message));
    ASSERT_TRUE(sent) << sent.error().message;
    auto got = peer.expect("message");
    EXPECT_EQ(got.value("size", -1), static_cast<long>(n));
    EXPECT_TRUE(got.value("intact", false)) << n;
  }
  peer.send({{"op", "send"}, {"sizes", SIZES}});
  for (std::size_t n : SIZES) {
    auto got = world.next(stream);
    ASSERT_TRUE(got.message) << n << ": " << got.error;
    EXPECT_EQ(*got.message, pattern(n)) << n;
  }
  peer.expect("sent");
  peer.send({{"op", "close"}});
  auto end = world.next(stream);
  EXPECT_FALSE(end.message);
  EXPECT_EQ(end.error, "");
}

TEST(GstStack, WeOfferAndAiortcAnswers) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  Aiortc peer;
  auto stream = world.stream_new("");
  ASSERT_TRUE(stream) << stream.error().message;
  const auto ours = world.candidates(*stream);
  ASSERT_FALSE(ours.empty());
  peer.send({{"op", "answer"}, {"sdp", endpoint_sdp(stream->local_endpoint())}});
  peer.send({{"op", "candidates"}, {"list", ours}});
  auto answer = peer.expect("description");
  const std::string sdp = answer.at("sdp");
  auto endpoint = webrtc::build_webrtc_endpoint({webrtc::SdpType::Answer, sdp}, false);
  ASSERT_TRUE(endpoint);
  std::vector<std::string> theirs;
  for (const auto& c : sdp_candidates(sdp)) theirs.push_back(*webrtc::local_candidate_json(c));
  auto applied = world.run(webrtc::webrtc_stream_apply_remote(*stream, *endpoint, theirs));
  ASSERT_TRUE(applied) << applied.error().message;
  peer.expect("open");
  exchange_and_close(world, *stream, peer);
}

// aiortc's offer as an endpoint text, with `edit` applied to its SDP.
std::string aiortc_offer(Aiortc& peer, json command, const std::function<void(std::string&)>& edit = {}) {
  peer.send(command);
  auto offer = peer.expect("description");
  std::string sdp = offer.at("sdp");
  if (edit) edit(sdp);
  return *webrtc::build_webrtc_endpoint({webrtc::SdpType::Offer, sdp}, false);
}

// Answers aiortc's offer and hands it our answer and candidates.
webrtc::WebRtcDataStream answer(World& world, Aiortc& peer, const std::string& endpoint,
                                std::uint64_t timeout_ms = 10000) {
  auto stream = world.stream_new(endpoint, timeout_ms);
  if (!stream) {
    ADD_FAILURE() << stream.error().message;
    std::abort();
  }
  peer.send({{"op", "remote"}, {"sdp", endpoint_sdp(stream->local_endpoint())}});
  peer.send({{"op", "candidates"}, {"list", world.candidates(*stream)}});
  return std::move(*stream);
}

TEST(GstStack, AiortcOffersAndWeAnswer) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  Aiortc peer;
  auto stream = answer(world, peer, aiortc_offer(peer, {{"op", "offer"}}));
  peer.expect("open");
  exchange_and_close(world, stream, peer);
}

TEST(GstStack, RemoteChannelsThatAreNotOrderedAndReliableNeverOpenTheStream) {
  ENTER_NAMESPACE_OR_SKIP();
  const std::vector<json> offers{
      {{"op", "offer"}, {"ordered", false}},
      {{"op", "offer"}, {"max_retransmits", 0}},
  };
  for (const auto& offer : offers) {
    World world;
    Aiortc peer;
    auto stream = answer(world, peer, aiortc_offer(peer, offer), 1500);
    // Closed by us as soon as it opened.
    peer.expect("closed");
    const auto message = pattern(3);
    auto sent = world.run(webrtc::webrtc_stream_send(stream, message));
    ASSERT_FALSE(sent) << offer.dump();
    EXPECT_EQ(sent.error().message, "WebRTC connect timeout") << offer.dump();
  }
}

// The option's STUN entry is the server asked (the built-in entry is not
// added then, and webrtcbin takes one): a binding request reaches it.
TEST(GstStack, TheStunEntryOfTheOptionIsAsked) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  zeb_common::config::set_option("ice-servers", "stun:127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto stream = world.stream_new("");
  ASSERT_TRUE(stream) << stream.error().message;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no STUN request arrived";
  std::uint8_t request[512];
  const ssize_t got = ::recv(fd, request, sizeof request, 0);
  ::close(fd);
  ASSERT_GE(got, 20);
  EXPECT_EQ(request[0] << 8 | request[1], 0x0001);                          // Binding request
  EXPECT_EQ(static_cast<ssize_t>(request[2] << 8 | request[3]) + 20, got);  // its length field
}

// webrtcbin cannot use "stuns:" servers: a list whose only STUN entries are
// such leaves it none, which is said once per process.
TEST(GstStack, AListWhoseOnlyStunServersAreStunsIsWarnedOfOnce) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  zlog::Capture capture;
  const std::string warning =
      "no STUN server is used: webrtcbin has no STUN over TLS, and the ICE servers name no other STUN server";
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records())
      n += r.level == zlog::Level::Warn && r.target == "zeb_common::webrtc" && r.message == warning;
    return n;
  };
  const struct {
    const char* ice_servers;
    std::size_t warnings;
  } rows[] = {
      {"stuns:127.0.0.1:5349,stun:127.0.0.1:9", 0},
      {"stuns:127.0.0.1:5349", 1},
      {"stuns:127.0.0.1:5349,stuns:127.0.0.2:5349", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ice_servers);
    zeb_common::config::set_option("ice-servers", row.ice_servers);
    auto stream = world.stream_new("");
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(warnings(), row.warnings);
  }
}

// Relay only through coturn, whose password needs percent-encoding in the
// option: only relay candidates are gathered, and aiortc (with no TURN
// server of its own) is still reached through the relay.
TEST(GstStack, ARelayOnlyPeerReachesAiortcThroughTurn) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  Coturn turn(world.home.path(), "quill", "p@ss:w/rd");
  ASSERT_TRUE(turn.ready()) << "coturn did not start";
  zeb_common::config::set_option("ice-servers",
                                 "turn://quill:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(turn.port()));
  Aiortc peer;
  auto stream = world.stream_new("", 10000, true);
  ASSERT_TRUE(stream) << stream.error().message;
  const auto ours = world.candidates(*stream, 5s);
  ASSERT_FALSE(ours.empty());
  for (const auto& c : ours) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  peer.send({{"op", "answer"}, {"sdp", endpoint_sdp(stream->local_endpoint())}});
  peer.send({{"op", "candidates"}, {"list", ours}});
  auto answer = peer.expect("description");
  const std::string sdp = answer.at("sdp");
  std::vector<std::string> theirs;
  for (const auto& c : sdp_candidates(sdp)) theirs.push_back(*webrtc::local_candidate_json(c));
  auto applied = world.run(webrtc::webrtc_stream_apply_remote(
      *stream, *webrtc::build_webrtc_endpoint({webrtc::SdpType::Answer, sdp}, false), theirs));
  ASSERT_TRUE(applied) << applied.error().message;
  peer.expect("open");
  const auto message = pattern(120000);
  auto sent = world.run(webrtc::webrtc_stream_send(*stream, message));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_TRUE(peer.expect("message").value("intact", false));
}

// The WebRTC kind of message stream end to end: connect_stream answers
// aiortc's offer, envelopes go out unsealed, a version 0 key only raises
// key_set, and dropping the stream closes the peer connection.
TEST(GstStack, AMessageStreamAnswersAiortcThroughConnectStream) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  Aiortc peer;
  zeb_common::socket_client::StreamEnv env;
  env.webrtc = &world.context;
  auto stream = world.run(zeb_common::socket_client::connect_stream(env, aiortc_offer(peer, {{"op", "offer"}}), 10000));
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(stream->is_webrtc());
  auto& rtc = std::get<webrtc::WebRtcDataStream>(stream->kind());
  peer.send({{"op", "remote"}, {"sdp", endpoint_sdp(rtc.local_endpoint())}});
  peer.send({{"op", "candidates"}, {"list", world.candidates(rtc)}});
  peer.expect("open");

  const zeb_common::protos::RendezvousEnvelope envelope{.payload = zeb_common::protos::NatTestRequest{.serial = 21}};
  auto sent = world.run(zeb_common::stream::stream_send(*stream, envelope));
  ASSERT_TRUE(sent) << sent.error().message;
  auto bytes = zeb_common::protos::write_rendezvous_envelope(envelope);
  std::string hex;
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(peer.expect("message").value("hex", ""), hex);

  peer.send({{"op", "send"}, {"sizes", {60001}}});
  auto got = world.run(zeb_common::stream::stream_next(*stream));
  ASSERT_TRUE(got && *got) << (got ? "end of stream" : got.error().message);
  EXPECT_EQ(std::vector<std::uint8_t>((*got)->data(), (*got)->data() + (*got)->size()), pattern(60001));

  zeb_common::bytes_codec::KeyExchangeTranscript v0;
  v0.version = 0;
  ASSERT_TRUE(zeb_common::stream::stream_set_key(*stream, zeb_common::SecretBytes(32), true, v0));
  EXPECT_TRUE(rtc.shared->key_set.load());

  zeb_common::stream::stream_drop(std::move(*stream));
  peer.expect("closed");
}

// The answering side's ICE agent allows 74 binding requests per pair; the
// offering side keeps the agent's default (webrtcbin's is 3).
TEST(GstStack, TheAnsweringSideRaisesTheBindingRequestLimit) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  Aiortc peer;
  static const std::atomic<bool> congestion_off{true};
  webrtc::PeerConfig plain;
  plain.congestion_control_off = &congestion_off;
  auto bare = world.context.stack->create_peer_connection(plain);
  ASSERT_TRUE(bare) << bare.error().message;
  const auto agent_default = gst::GstStack::binding_request_limit(**bare);
  ASSERT_TRUE(agent_default);
  EXPECT_NE(*agent_default, webrtc::ANSWERING_MAX_BINDING_REQUESTS);
  auto offer = world.stream_new("");
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(gst::GstStack::binding_request_limit(*offer->peer_connection()), agent_default);
  auto answering = world.stream_new(aiortc_offer(peer, {{"op", "offer"}}));
  ASSERT_TRUE(answering) << answering.error().message;
  EXPECT_EQ(gst::GstStack::binding_request_limit(*answering->peer_connection()),
            webrtc::ANSWERING_MAX_BINDING_REQUESTS);
}

// Every hexadecimal digit after the hash name of each fingerprint line is
// kept but the first, which is changed.
void tamper_fingerprints(std::string& sdp) {
  std::size_t at = 0;
  while ((at = sdp.find("a=fingerprint:", at)) != std::string::npos) {
    const std::size_t digit = sdp.find(' ', at) + 1;
    sdp[digit] = sdp[digit] == '0' ? '1' : '0';
    at = digit;
  }
}

TEST(GstStack, APeerWhoseCertificateDoesNotMatchTheOfferFailsBeforeAnyMessage) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  Aiortc peer;
  auto stream = answer(world, peer, aiortc_offer(peer, {{"op", "offer"}}, tamper_fingerprints));
  // aiortc checks our untouched answer, opens its channel and sends at once.
  peer.send({{"op", "send"}, {"sizes", {5}}});
  auto got = world.next(stream);
  EXPECT_FALSE(got.message);
  EXPECT_EQ(got.error, "WebRTC connection closed: failed");
  EXPECT_EQ(stream.shared->received_bytes.load(), 0u);
}

// A remote description that webrtcbin refuses (an answer while nothing is
// offered) leaves the fingerprints that the pending DTLS check compares
// against: one naming another certificate does not fail the peer.
TEST(GstStack, ARefusedRemoteDescriptionLeavesTheFingerprintsOfThePendingCheck) {
  ENTER_NAMESPACE_OR_SKIP();
  World world;
  Aiortc peer;
  std::string tampered;
  const auto offer = aiortc_offer(peer, {{"op", "offer"}}, [&](std::string& sdp) {
    tampered = sdp;
    tamper_fingerprints(tampered);
  });
  auto stream = world.stream_new(offer);
  ASSERT_TRUE(stream) << stream.error().message;
  auto refused = world.run(webrtc::webrtc_stream_apply_remote(
      *stream, *webrtc::build_webrtc_endpoint({webrtc::SdpType::Answer, tampered}, false), {}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("(stable)"), std::string::npos) << refused.error().message;
  peer.send({{"op", "remote"}, {"sdp", endpoint_sdp(stream->local_endpoint())}});
  peer.send({{"op", "candidates"}, {"list", world.candidates(*stream)}});
  peer.expect("open");
  peer.send({{"op", "send"}, {"sizes", {5}}});
  auto got = world.next(*stream);
  ASSERT_TRUE(got.message) << got.error;
  EXPECT_EQ(*got.message, pattern(5));
}

// -- texts --

std::vector<std::uint8_t> self_signed_der() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string fingerprint_of(const std::vector<std::uint8_t>& der, const EVP_MD* md, bool lower = false) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), hash, &n, md, nullptr);
  std::string out;
  char byte[4];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, lower ? "%02x" : "%02X", hash[i]);
    if (i) out += ':';
    out += byte;
  }
  return out;
}

TEST(GstStackTexts, TheCertificateMustMatchEveryFingerprintOfAKnownHash) {
  const auto der = self_signed_der();
  const auto other = self_signed_der();
  const std::string sha256 = "sha-256 " + fingerprint_of(der, EVP_sha256());
  const std::string sha512 = "sha-512 " + fingerprint_of(der, EVP_sha512());
  struct Case {
    std::vector<std::string> fingerprints;
    bool accepted;
  };
  const std::vector<Case> cases{
      {{sha256}, true},
      {{"SHA-256 " + fingerprint_of(der, EVP_sha256(), true)}, true},
      {{sha256, sha512}, true},
      {{"sha-1 " + fingerprint_of(der, EVP_sha1())}, true},
      {{"sha-256 " + fingerprint_of(other, EVP_sha256())}, false},
      {{sha256, "sha-512 " + fingerprint_of(other, EVP_sha512())}, false},
      {{"sha-256 " + fingerprint_of(der, EVP_sha256()).substr(3)}, false},
      {{"md5 " + fingerprint_of(der, EVP_md5())}, false},
      {{"sha-256"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gst::check_certificate_fingerprints(der, c.fingerprints).has_value(), c.accepted)
        << (c.fingerprints.empty() ? "(none)" : c.fingerprints.front());
  }
}

TEST(GstStackTexts, FingerprintsAreReadAtEveryLevel) {
  const std::string sdp =
      "v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=fingerprint:sha-512 CC\na=candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\n";
  EXPECT_EQ(gst::sdp_fingerprints(sdp), (std::vector<std::string>{"sha-256 AA:BB", "sha-512 CC"}));
}

TEST(GstStackTexts, MdnsCandidatesLeaveTheRemoteDescription) {
  const std::string sdp =
      "v=0\r\na=candidate:1 1 UDP 1 0b1c2d3e-aaaa.local 9 typ host\r\n"
      "a=candidate:2 1 UDP 1 127.0.0.1 9 typ host\r\na=mid:0\r\n";
  EXPECT_EQ(gst::without_mdns_candidates(sdp), "v=0\r\na=candidate:2 1 UDP 1 127.0.0.1 9 typ host\r\na=mid:0\r\n");
}

TEST(GstStackTexts, TurnCredentialsArePercentEncodedIntoTheUri) {
  EXPECT_EQ(gst::turn_server_uri("turn:127.0.0.1:3478", "user", "pass"), "turn://user:pass@127.0.0.1:3478");
  EXPECT_EQ(gst::turn_server_uri("turns:relay.example.net:5349", "a@b", "p:w/d%?#"),
            "turns://a%40b:p%3Aw%2Fd%25%3F%23@relay.example.net:5349");
}

TEST(GstStackTexts, LocalAddressesAreFilteredAndLoopbackOnlyStandsIn) {
  ENTER_NAMESPACE_OR_SKIP();
  // Only loopback is up here: it stands in for the missing network.
  auto all = gst::local_ice_addresses(webrtc::webrtc_address_filter);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"127.0.0.1", "::1"}));
  auto v4 = gst::local_ice_addresses([](const boost::asio::ip::address& a) { return a.is_v4(); });
  EXPECT_EQ(v4, (std::vector<std::string>{"127.0.0.1"}));
  // With an interface of its own (a veth pair), loopback goes and link-local
  // IPv6 is dropped.
  ASSERT_EQ(std::system(
                "ip link add qm0 type veth peer name qm1 && ip link set qm1 up && ip addr add 10.77.0.1/24 dev qm0 && "
                "ip addr add fd77::1/64 dev qm0 nodad && ip addr add fe80::77/64 dev qm0 nodad && "
                "ip link set qm0 up"),
            0);
  auto kept = gst::local_ice_addresses(webrtc::webrtc_address_filter);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"10.77.0.1", "fd77::1"}));
}

}  // namespace
