// The WebRTC set-up on the fake stack: both sides, the settings handed to the
// stack, candidates, the peer cache and its races, remote channels, the
// end of a peer connection and the set-up's failures.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/webrtc/candidate.hpp"
#include "libs/zeb_common/src/webrtc/endpoint.hpp"
#include "libs/zeb_common/src/webrtc/ice_servers.hpp"
#include "libs/zeb_common/src/webrtc/runtime.hpp"
#include "libs/zeb_common/src/webrtc/sdp.hpp"
#include "tests/support/webrtc_rig.hpp"

namespace {

using namespace webrtc_test;
namespace zlog = zeb_common::log;
using webrtc::WebRtcDataStream;

// The span owns nothing, so the text must outlive the send that reads it. The callers pass string
// literals, which last as long as the program.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Folds the three outcomes of a receive into one string for a single comparison: an error gives
// "error: " and its message, an ended stream gives "end", and a message gives its bytes as text.
std::string text_of(const zeb_common::IoResult<std::optional<zeb_common::bytes_codec::BytesMut>>& r) {
  if (!r) return "error: " + r.error().message;
  if (!*r) return "end";
  return std::string((*r)->view());
}

// Keeps the order in which the lines were logged, so a test that compares the whole vector also
// checks the order and that nothing else was logged at that level.
std::vector<std::string> messages_at(const zlog::Capture& capture, zlog::Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level && r.target == "zeb_common::webrtc") out.push_back(r.message);
  return out;
}

// For log lines with a tail that changes from run to run, such as a key or a length.
bool logged_with_prefix(const zlog::Capture& capture, std::string_view prefix) {
  for (const auto& m : capture.messages("zeb_common::webrtc"))
    if (m.starts_with(prefix)) return true;
  return false;
}

// Rebuilds the key that a set-up stores its peer under: role, fingerprint and ICE user fragment
// joined by colons. Both sides use the offer's SDP, so an answering entry is found with "answer"
// and the SDP of the offer it answers. The SDP must parse and hold a fingerprint, as neither
// result is checked before use.
std::string cache_key(const std::string& role, const std::string& sdp) {
  auto parsed = webrtc::parse_sdp(sdp);
  return role + ":" + *webrtc::sdp_fingerprint(*parsed) + ":" + webrtc::sdp_ice_ufrag(*parsed);
}

// Neither decoding step is checked, so pass only the endpoint of a stream whose set-up succeeded.
std::string sdp_of(const std::string& endpoint) {
  return webrtc::read_session_description(*webrtc::parse_webrtc_endpoint(endpoint))->sdp;
}

// Opens a connected pair, then checks in turn the endpoint types, the cache keys, the
// configuration each fake peer was given, the log lines and one message in each direction.
TEST(WebRtcSetup, BothSidesConnectWithTheirStackSettings) {
  Rig rig;
  zlog::Capture capture;
  auto pair = rig.open_pair();
  auto& [offer, answer] = pair;

  const auto offer_sdp = sdp_of(offer.local_endpoint());
  const auto answer_desc = webrtc::read_session_description(*webrtc::parse_webrtc_endpoint(answer.local_endpoint()));
  EXPECT_EQ(webrtc::read_session_description(*webrtc::parse_webrtc_endpoint(offer.local_endpoint()))->type,
            webrtc::SdpType::Offer);
  EXPECT_EQ(answer_desc->type, webrtc::SdpType::Answer);
  // The answering side is keyed by the remote fingerprint, the offering side by its own.
  EXPECT_EQ(offer.peer_key(), rig.peer(offer)->fingerprint());
  EXPECT_EQ(answer.peer_key(), rig.peer(offer)->fingerprint());
  {
    // The entries are read under the cache's own mutex. The inner scope releases it before the
    // set-up further down, which would otherwise wait for the lock held here.
    auto guard = rig.cache.mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(rig.cache.entries.contains(cache_key("offer", offer_sdp)));
    EXPECT_TRUE(rig.cache.entries.contains(cache_key("answer", offer_sdp)));
  }

  const auto& offered = rig.peer(offer)->config();
  const auto& answered = rig.peer(answer)->config();
  // The offer made from an empty endpoint sets no limit on binding requests, while the answering
  // side gets 74.
  EXPECT_EQ(offered.max_binding_requests, std::nullopt);
  EXPECT_EQ(answered.max_binding_requests, 74u);
  EXPECT_EQ(offered.ice_servers, (std::vector<webrtc::IceServer>{{{"stun:127.0.0.1:3478"}, "", ""}}));
  EXPECT_EQ(offered.ice_transport_policy, webrtc::IceTransportPolicy::All);
  EXPECT_FALSE(offered.multicast_dns);
  // Compares addresses: the peer must hold a pointer to the rig's flag and not a copy of its
  // value, so that a later change of the flag still reaches it.
  EXPECT_EQ(offered.congestion_control_off, &rig.congestion_off);
  EXPECT_EQ(rig.peer(offer)->channels().size(), 1u);
  EXPECT_EQ(rig.peer(offer)->channels()[0]->label(), "bootstrap");

  for (const char* line : {"Start webrtc with local key: ", "Start webrtc with remote key: ", "local offer SDP built (",
                           "remote offer SDP received (", "New webrtc stream (remote endpoint: 0 bytes)",
                           "Local data channel bootstrap open.", "Remote data channel bootstrap ready",
                           "WebRTC session peer connection state: connected"}) {
    EXPECT_TRUE(logged_with_prefix(capture, line)) << line;
  }

  ASSERT_TRUE(rig.run(webrtc::webrtc_stream_send(offer, bytes("hello"))));
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(answer))), "hello");
  ASSERT_TRUE(rig.run(webrtc::webrtc_stream_send(answer, bytes("back"))));
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(offer))), "back");
  // A missing certificate becomes an empty vector, so it fails here as size 0.
  EXPECT_EQ(rig.peer(offer)->remote_certificate().value_or(std::vector<std::uint8_t>{}).size(), 32u);

  // "webrtc://" alone also makes the offering side, with the answering side's check limit.
  auto bare = rig.must_new("webrtc://");
  EXPECT_EQ(webrtc::read_session_description(*webrtc::parse_webrtc_endpoint(bare.local_endpoint()))->type,
            webrtc::SdpType::Offer);
  EXPECT_EQ(rig.peer(bare)->config().max_binding_requests, 74u);
}

TEST(WebRtcSetup, LocalCandidatesAreJsonTextsWithoutLinkLocalAddresses) {
  fake::FakeStackOptions options;
  options.interfaces = {"127.0.0.1", "fe80::1", "::1", "febf::2", "fec0::3"};
  // Each extra candidate fails at a different step. The first has too few fields to be converted.
  // The second has all its fields but ends in the byte 0xFF, which is not valid UTF-8, so it fails
  // only when the JSON text is written. That gives the two warnings checked below.
  options.extra_candidates = {"candidate:bogus", "candidate:9 1 UDP 1 127.0.0.1 9 typ host x \xFF"};
  Rig rig(options);
  zlog::Capture capture;
  auto offer = rig.must_new("");
  auto texts = rig.candidates(offer);
  const auto ports = [&] {
    std::vector<std::string> out;
    // The port differs from run to run, so it is cut out of the text and put into the expected
    // one. It is taken as the five characters before " typ ", which holds only for five-digit
    // ports.
    for (const auto& t : texts) out.push_back(t.substr(t.find(" typ ") - 5, 5));
    return out;
  }();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"candidate":"candidate:1 1 UDP 2130706430 127.0.0.1 )" + ports[0] +
                          R"( typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
  EXPECT_NE(texts[1].find(" ::1 "), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find(" fec0::3 "), std::string::npos) << texts[2];
  const auto warnings = messages_at(capture, zlog::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "failed to convert local ICE candidate to JSON: not an ICE candidate attribute: too few fields");
  EXPECT_TRUE(warnings[1].starts_with("failed to serialize local ICE candidate: ")) << warnings[1];

  // Relay only: no host candidates, the TURN server's relay candidate; the
  // built-in STUN entry comes first as no STUN server is configured.
  zeb_common::config::set_option("ice-servers", "turn://u:p@127.0.0.1:3479");
  // The option was changed after the rig and the first offer were made, so this set-up must read
  // the servers afresh.
  auto relayed = rig.must_new("", 5000, true);
  const auto relay_texts = rig.candidates(relayed);
  ASSERT_EQ(relay_texts.size(), 1u);
  EXPECT_NE(relay_texts[0].find(" typ relay "), std::string::npos);
  const auto& config = rig.peer(relayed)->config();
  EXPECT_EQ(config.ice_transport_policy, webrtc::IceTransportPolicy::Relay);
  EXPECT_EQ(config.ice_servers, (std::vector<webrtc::IceServer>{{webrtc::builtin_stun_urls(), "", ""},
                                                                {{"turn:127.0.0.1:3479"}, "u", "p"}}));
  // Relay only concerns this side's own peer, so the decoded endpoint must not mention it.
  auto relayed_endpoint = webrtc::parse_webrtc_endpoint(relayed.local_endpoint());
  EXPECT_EQ(relayed_endpoint->find("ice_policy"), std::string::npos);
}

// Feeds one offer to a series of set-ups. The rows depend on their order, as each one starts from
// the stream and cache entry that the row before it left.
TEST(WebRtcSetup, TheSameOfferIsAnsweredFromTheCacheWhileThePeerIsUsable) {
  Rig rig;
  auto offer = rig.must_new("");
  const std::string endpoint = offer.local_endpoint();
  auto first = rig.must_new(endpoint);
  const auto peers_before = rig.fake->peers().size();
  struct Row {
    const char* what;
    bool relay_only;
    std::function<void(WebRtcDataStream&)> before;  // applied to the stream last handed out
    bool reused;
    std::string ignoring;  // the expected "Ignoring cached webrtc peer" line, if any
  };
  // Row by row: the first finds a matching peer and reuses it. The second wants relay only, so it
  // builds a new peer that replaces the entry. The third wants the same policy, but the peer is
  // disconnected, so its log line reads true and true and another peer is built. The fourth
  // reconnects that peer first and reuses it. Two peers are added in all.
  const Row rows[] = {
      {"same offer", false, nullptr, true, ""},
      {"other relay_only", true, nullptr, false, "Ignoring cached webrtc peer (relay_only false, wanted true)"},
      {"disconnected", true,
       [&](WebRtcDataStream& s) {
         rig.peer(s)->report_state(webrtc::PeerState::Disconnected);
         // The state report reaches the shared flag some time later. Without this wait the set-up
         // could still see a usable peer and reuse it.
         EXPECT_TRUE(eventually([&] { return s.shared->disconnected->load(); }));
       },
       false, "Ignoring cached webrtc peer (relay_only true, wanted true)"},
      {"connected again", true,
       [&](WebRtcDataStream& s) {
         rig.peer(s)->report_state(webrtc::PeerState::Disconnected);
         // The flag must be seen to go up before Connected is reported. Otherwise the next wait,
         // for the flag to be down, could pass before either report had arrived.
         EXPECT_TRUE(eventually([&] { return s.shared->disconnected->load(); }));
         rig.peer(s)->report_state(webrtc::PeerState::Connected);
         EXPECT_TRUE(eventually([&] { return !s.shared->disconnected->load(); }));
       },
       true, ""},
  };
  std::vector<WebRtcDataStream> streams;
  streams.push_back(std::move(first));
  std::size_t peers = peers_before;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.before) row.before(streams.back());
    zlog::Capture capture;
    auto next = rig.must_new(endpoint, 5000, row.relay_only);
    EXPECT_EQ(capture.contains("Start webrtc with cached peer"), row.reused);
    EXPECT_EQ(next.peer_connection() == streams.back().peer_connection(), row.reused);
    if (!row.reused) ++peers;
    EXPECT_EQ(rig.fake->peers().size(), peers);
    if (!row.ignoring.empty()) {
      EXPECT_TRUE(capture.contains(row.ignoring));
    }
    // Only the reused rows test something here: they must hand out the cached peer's local
    // endpoint again. For a new peer the value is compared with itself.
    EXPECT_EQ(next.local_endpoint(), row.reused ? streams.back().local_endpoint() : next.local_endpoint());
    streams.push_back(std::move(next));
  }
  // The newest peer replaced the older ones under the one key.
  auto guard = rig.cache.mutex.try_lock();
  EXPECT_EQ(rig.cache.entries.at(cache_key("answer", sdp_of(endpoint))).shared->peer_connection,
            streams.back().peer_connection());
}

// A shared certificate gives both offers the same fingerprint, and so the same peer key. Only the
// ICE user fragment in the cache key tells them apart. Without it the second answer would be
// served with the first one's peer.
TEST(WebRtcSetup, OffersSharingACertificateGetPeersOfTheirOwn) {
  fake::FakeStackOptions options;
  options.shared_certificate = true;
  Rig rig(options);
  auto offer_a = rig.must_new("");
  auto offer_b = rig.must_new("");
  ASSERT_EQ(offer_a.peer_key(), offer_b.peer_key());
  auto answer_a = rig.must_new(offer_a.local_endpoint());
  auto answer_b = rig.must_new(offer_b.local_endpoint());
  EXPECT_NE(answer_a.peer_connection(), answer_b.peer_connection());
  // Two offering and two answering entries.
  EXPECT_EQ(rig.cache_size(), 4u);
  // Only the second pair is connected, so the first answer must stay unconnected. This shows that
  // the second answer was made for its own offer.
  ASSERT_TRUE(rig.connect(offer_b, answer_b));
  ASSERT_TRUE(rig.wait_open(answer_b));
  EXPECT_TRUE(rig.peer(answer_b)->connected());
  EXPECT_FALSE(rig.peer(answer_a)->connected());
}

// Holds the cache mutex until two set-ups of the same offer wait for it, then lets both go on.
// Each builds a peer, but only one can stand under the key: both callers must get that one, and
// the other peer must be closed.
TEST(WebRtcSetup, ARacingSetUpTakesTheWinnersPeerAndClosesItsOwn) {
  Rig rig;
  auto offer = rig.must_new("");
  const std::string endpoint = offer.local_endpoint();
  auto guard = rig.cache.mutex.try_lock();
  ASSERT_TRUE(guard);
  // Spawning only queues the coroutine. It runs when this thread drives rig.caller, which the
  // waits below do.
  auto start = [&] {
    return asio::co_spawn(rig.caller, webrtc::webrtc_stream_new(rig.context, endpoint, 5000, false), asio::use_future);
  };
  auto one = start();
  auto two = start();
  ASSERT_TRUE(eventually([&] {
    // An io_context that has run out of work stays stopped and does nothing in later calls until
    // it is restarted, hence the restart before each poll.
    rig.caller.restart();
    rig.caller.poll();
    return rig.cache.mutex.waiting() == 2;
  }));
  guard->release();  // both looked the key up before either inserted it
  // The future is read only once it is ready. A plain get() would block the very thread that has
  // to drive rig.caller, and the set-up would never finish.
  auto wait = [&](std::future<zeb_common::IoResult<WebRtcDataStream>>& f) {
    EXPECT_TRUE(eventually([&] {
      rig.caller.restart();
      rig.caller.run_for(1ms);
      return f.wait_for(0s) == std::future_status::ready;
    }));
    return f.get();
  };
  auto a = wait(one);
  auto b = wait(two);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->peer_connection(), b->peer_connection());
  std::vector<std::shared_ptr<fake::FakePeer>> answering;
  for (const auto& p : rig.fake->peers())
    if (p != rig.peer(offer)) answering.push_back(p);
  // Two peers besides the offering one show that the race really took place. A cache hit would
  // have left just one.
  ASSERT_EQ(answering.size(), 2u);
  // The inequality holds when exactly one of the two is closed, whichever set-up won.
  EXPECT_TRUE(eventually([&] { return answering[0]->is_closed() != answering[1]->is_closed(); }));
  const auto winner = answering[0]->is_closed() ? answering[1] : answering[0];
  EXPECT_EQ(rig.fake->peer_of(a->peer_connection()), winner);
  // The loser's close leaves the winner's entry in place.
  EXPECT_TRUE(eventually([&] { return rig.cache_size() == 2u; }));
}

// Runs the same two steps in both orders: the close of a peer whose caller went away, and a second
// set-up for the same offer. Both need the cache mutex, so the one that gets it first decides
// whether the peer lives on or is closed.
TEST(WebRtcSetup, AnAbandonedPeerIsClosedUnlessASetUpTookItFirst) {
  for (bool reuse_first : {true, false}) {
    SCOPED_TRACE(reuse_first ? "reuse first" : "close first");
    Rig rig;
    zlog::Capture capture;
    auto offer = rig.must_new("");
    const std::string endpoint = offer.local_endpoint();
    // webrtc_setup_task is called directly because its outcome still holds the pending peer next
    // to the stream, which lets the test drop it at a chosen moment.
    auto abandoned = rig.run(webrtc::webrtc_setup_task(rig.context, endpoint, 5000, false));
    ASSERT_TRUE(abandoned && abandoned->stream);
    const auto first_peer = rig.peer(*abandoned->stream);

    // While the test holds the mutex, the set-up and the close can only queue up behind it.
    // Waiting for the count to reach 1 before starting the other fixes their order in the queue.
    auto guard = rig.cache.mutex.try_lock();
    ASSERT_TRUE(guard);
    std::future<zeb_common::IoResult<webrtc::SetupOutcome>> second;
    auto start_second = [&] {
      second =
          asio::co_spawn(rig.caller, webrtc::webrtc_setup_task(rig.context, endpoint, 5000, false), asio::use_future);
    };
    auto wait_waiting = [&](std::size_t n) {
      EXPECT_TRUE(eventually([&] {
        rig.caller.restart();
        rig.caller.poll();
        return rig.cache.mutex.waiting() == n;
      }));
    };
    if (reuse_first) {
      start_second();
      wait_waiting(1);
      abandoned->pending = webrtc::PendingPeer();  // the caller went away
      wait_waiting(2);
    } else {
      // Assigning an empty PendingPeer drops the one held, which starts the close. It must be the
      // first in the queue here, before the second set-up begins.
      abandoned->pending = webrtc::PendingPeer();
      wait_waiting(1);
      start_second();
      wait_waiting(2);
    }
    guard->release();
    ASSERT_TRUE(eventually([&] {
      rig.caller.restart();
      rig.caller.run_for(1ms);
      return second.wait_for(0s) == std::future_status::ready;
    }));
    auto outcome = second.get();
    ASSERT_TRUE(outcome && outcome->stream);
    if (reuse_first) {
      EXPECT_EQ(rig.peer(*outcome->stream), first_peer);
      EXPECT_TRUE(capture.contains("Start webrtc with cached peer"));
      // A free mutex with nobody waiting means that the abandoned peer's close has had its turn.
      // The short sleep then gives a wrongly started close time to show, as something that must
      // not happen cannot be polled for.
      ASSERT_TRUE(eventually([&] { return !rig.cache.mutex.is_locked() && rig.cache.mutex.waiting() == 0; }));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(first_peer->close_calls(), 0u);
    } else {
      EXPECT_NE(rig.peer(*outcome->stream), first_peer);
      // Both policies read false, so the cached peer was refused for its state and not for a
      // different relay setting.
      EXPECT_TRUE(capture.contains("Ignoring cached webrtc peer (relay_only false, wanted false)"));
      EXPECT_TRUE(eventually([&] { return first_peer->is_closed(); }));
    }
  }
}

// The offer already has its "bootstrap" channel, and four more are added before the two sides
// connect. The answering side must keep the first and close the others: one for coming second,
// three for their options.
TEST(WebRtcSetup, OnlyTheFirstOrderedReliableRemoteChannelIsTaken) {
  Rig rig;
  zlog::Capture capture;
  auto offer = rig.must_new("");
  auto answer = rig.must_new(offer.local_endpoint());
  auto offering = rig.peer(offer);
  offering->create_channel("second", {});
  offering->create_channel("unordered", {false, {}, {}});
  // The options are order, retransmit limit and lifetime limit. A limit of 0 retransmits is still
  // a limit, unlike an empty one, so this channel is not fully reliable.
  offering->create_channel("rexmit", {true, 0, {}});
  offering->create_channel("lifetime", {true, {}, 500});
  ASSERT_TRUE(rig.connect(offer, answer));
  ASSERT_TRUE(rig.wait_open(answer));
  auto remote = [&] { return rig.peer(answer)->remote_channels(); };
  ASSERT_TRUE(eventually([&] { return remote().size() == 5u; }));
  // The closes follow the arrival of the channels, so they are waited for separately. Index 0 is
  // left out because that channel has to stay open.
  EXPECT_TRUE(eventually([&] {
    const auto r = remote();
    for (std::size_t i = 1; i < r.size(); ++i)
      if (!r[i]->closed_by_this_side()) return false;
    return true;
  }));
  EXPECT_FALSE(remote()[0]->closed_by_this_side());
  EXPECT_EQ(remote()[0]->label(), "bootstrap");
  EXPECT_EQ(messages_at(capture, zlog::Level::Warn),
            (std::vector<std::string>{"Ignoring extra WebRTC data channel second",
                                      "Rejecting WebRTC data channel unordered: not ordered and fully reliable",
                                      "Rejecting WebRTC data channel rexmit: not ordered and fully reliable",
                                      "Rejecting WebRTC data channel lifetime: not ordered and fully reliable"}));
  // The stream must still carry data after the four other channels were closed.
  ASSERT_TRUE(rig.run(webrtc::webrtc_stream_send(offer, bytes("on bootstrap"))));
  EXPECT_EQ(text_of(rig.run(webrtc::webrtc_stream_next(answer))), "on bootstrap");
}

// A remote peer of the test's own, driven through the stack interface.
struct RawOfferer {
  // Makes the channel first, since a WebRTC offer describes only what exists when it is created,
  // and then sets the offer as the local description. The callbacks write to promises on this
  // stack frame, so each future is waited for before the constructor goes on.
  explicit RawOfferer(Rig& rig, fake::FakeChannelOptions channel) {
    webrtc::PeerConfig config;
    config.congestion_control_off = &rig.congestion_off;
    pc = rig.fake->peer_of(*rig.fake->create_peer_connection(config));
    this->channel = pc->create_channel("bootstrap", channel);
    std::promise<webrtc::SessionDescription> offered;
    pc->create_offer([&](sys::Result<webrtc::SessionDescription> d) { offered.set_value(*d); });
    offer = offered.get_future().get();
    std::promise<bool> set;
    pc->set_local_description(offer, [&](sys::Result<void> r) { set.set_value(r.has_value()); });
    EXPECT_TRUE(set.get_future().get());
  }
  // Applies the answer before its candidates, because WebRTC accepts a remote candidate only once
  // a remote description is set. Call it after the answering set-up has returned, as it reads that
  // stream's endpoint and gathers its candidates.
  void answer_with(Rig& rig, WebRtcDataStream& answer) {
    std::promise<bool> set;
    pc->set_remote_description(
        *webrtc::read_session_description(*webrtc::parse_webrtc_endpoint(answer.local_endpoint())),
        [&](sys::Result<void> r) { set.set_value(r.has_value()); });
    EXPECT_TRUE(set.get_future().get());
    for (const auto& text : rig.candidates(answer)) {
      std::promise<bool> added;
      pc->add_ice_candidate(0, webrtc::read_candidate_json(text)->candidate,
                            [&](sys::Result<void> r) { added.set_value(r.has_value()); });
      EXPECT_TRUE(added.get_future().get());
    }
  }
  std::shared_ptr<fake::FakePeer> pc;
  std::shared_ptr<fake::FakeChannel> channel;
  webrtc::SessionDescription offer;
};

// The remote side offers an unordered channel as its only one. The peers connect, but the
// answering stream has no channel it may take, so a send waits for the 300 ms given to the set-up
// and fails with the connect timeout.
TEST(WebRtcSetup, AnUnsuitableRemoteChannelNeverOpensTheStream) {
  Rig rig;
  RawOfferer remote(rig, {false, {}, {}});
  auto answer = rig.must_new(*webrtc::build_webrtc_endpoint(remote.offer, false), 300);
  remote.answer_with(rig, answer);
  // Checked first so that the timeout below cannot be put down to peers that never connected.
  EXPECT_TRUE(eventually([&] { return rig.peer(answer)->connected(); }));
  auto sent = rig.run(webrtc::webrtc_stream_send(answer, bytes("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "WebRTC connect timeout");
  // The refusal must also reach the offering side, whose own end of the channel closes.
  EXPECT_TRUE(eventually([&] { return remote.channel->ready_state() == webrtc::ChannelReadyState::Closed; }));
  EXPECT_TRUE(rig.peer(answer)->remote_channels().at(0)->closed_by_this_side());
}

// Follows the cache size: 2 for the open pair, 1 once the answering peer has failed, 2 after the
// same offer is answered again, and 1 when the offering peer is closed. Reads and sends on an
// ended stream must return the reason as an error and not a plain end.
TEST(WebRtcSetup, AFailedOrClosedPeerEndsItsStreamsAndLeavesTheCache) {
  Rig rig;
  auto pair = rig.open_pair();
  auto& [offer, answer] = pair;
  EXPECT_EQ(rig.cache_size(), 2u);
  zlog::Capture capture;
  rig.peer(answer)->report_state(webrtc::PeerState::Failed);
  ASSERT_TRUE(eventually([&] { return rig.ended(answer); }));
  auto next = rig.run(webrtc::webrtc_stream_next(answer));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "WebRTC connection closed: failed");
  EXPECT_EQ(next.error().kind, sys::ErrorKind::Other);
  auto sent = rig.run(webrtc::webrtc_stream_send(answer, bytes("x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "WebRTC connection closed: failed");
  EXPECT_TRUE(eventually([&] { return rig.cache_size() == 1u; }));
  EXPECT_TRUE(capture.contains("WebRTC session closing due to failed"));
  EXPECT_TRUE(capture.contains("WebRTC session stream closed"));
  EXPECT_TRUE(capture.contains("WebRTC session removed key: " + cache_key("answer", sdp_of(offer.local_endpoint()))));

  // The same offer now finds no entry and builds a new peer.
  capture.clear();
  auto again = rig.must_new(offer.local_endpoint());
  EXPECT_NE(again.peer_connection(), answer.peer_connection());
  // This line would mean that an entry was found and refused. Its absence shows that the failed
  // peer had already left the cache.
  EXPECT_FALSE(logged_with_prefix(capture, "Ignoring cached webrtc peer"));

  // A closed peer ends the same way, with the reason "closed".
  webrtc::spawn_webrtc_close(rig.context.runtime, offer.peer_connection());
  ASSERT_TRUE(eventually([&] { return rig.ended(offer); }));
  auto ended = rig.run(webrtc::webrtc_stream_next(offer));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "WebRTC connection closed: closed");
  EXPECT_TRUE(eventually([&] { return rig.cache_size() == 1u; }));  // only the new answer is left
}

TEST(WebRtcSetup, AnEndpointOverTheUdpBudgetIsWarnedAbout) {
  Rig rig;
  auto plain = rig.must_new("");
  const std::size_t json = webrtc::parse_webrtc_endpoint(plain.local_endpoint())->size();
  // The padding line adds its length plus "a=x-padding:" and an escaped CRLF to the JSON.
  for (const auto& [length, warned] : {std::pair<std::size_t, bool>{1021, false}, {1025, true}}) {
    // Base64 turns three bytes into four characters, so 1021 gives 1012 / 4 * 3 = 759 bytes of
    // JSON and 1025 gives 762. The 16 taken off next is the 12 characters of "a=x-padding:" plus 4
    // for the escaped CRLF.
    const std::size_t target_json = (length - 9) / 4 * 3;
    rig.fake->set_sdp_padding(target_json - json - 16);
    zlog::Capture capture;
    auto padded = rig.must_new("");
    // The padding was worked out from another offer's JSON size, so this confirms that the new
    // endpoint has the wanted length before the warning is judged.
    EXPECT_EQ(padded.local_endpoint().size(), length);
    EXPECT_EQ(capture.contains("WebRTC endpoint is 1025 bytes, over the 1024 byte UDP budget; a peer reached over UDP "
                               "may never receive it"),
              warned);
  }
}

// Every peer points to the one flag, which each set-up writes from the option and an association
// reads when it starts. The first pair is set up with the switch on, but connects after a later
// set-up has turned it off, so it starts with the later value.
TEST(WebRtcSetup, TheCongestionSwitchOfTheLastSetUpHoldsForLaterAssociations) {
  Rig rig;
  auto first_offer = rig.must_new("");
  auto first_answer = rig.must_new(first_offer.local_endpoint());
  EXPECT_TRUE(rig.congestion_off.load());
  zeb_common::config::set_option("allow-webrtc-congestion-control", "Y");
  auto second_offer = rig.must_new("");
  EXPECT_FALSE(rig.congestion_off.load());
  ASSERT_TRUE(rig.connect(first_offer, first_answer));  // started after the second set-up
  // The recorded value is empty until the association has started, so it is waited for before it
  // is compared.
  EXPECT_TRUE(eventually([&] { return rig.peer(first_answer)->congestion_control_off_at_start().has_value(); }));
  EXPECT_EQ(rig.peer(first_answer)->congestion_control_off_at_start(), false);
  EXPECT_EQ(rig.peer(first_offer)->congestion_control_off_at_start(), false);

  zeb_common::config::set_option("allow-webrtc-congestion-control", "y");  // only "Y" turns it on
  // This set-up reads "y" and turns the switch on again. The second offer, made while it was off,
  // connects only after that.
  auto second_answer = rig.must_new(second_offer.local_endpoint());
  EXPECT_TRUE(rig.congestion_off.load());
  ASSERT_TRUE(rig.connect(second_offer, second_answer));
  EXPECT_TRUE(eventually([&] { return rig.peer(second_answer)->congestion_control_off_at_start().has_value(); }));
  EXPECT_EQ(rig.peer(second_answer)->congestion_control_off_at_start(), true);
}

// Checks for each failure both the error text and whether a peer was built on the way. A peer that
// was built must already be closed when the error comes back.
TEST(WebRtcSetup, FailuresCloseWhatWasBuilt) {
  Rig rig;
  struct Row {
    std::string endpoint;
    std::string error;
    bool peer_built;
  };
  auto offer = rig.must_new("");
  const auto description = webrtc::read_session_description(*webrtc::parse_webrtc_endpoint(offer.local_endpoint()));
  auto as_answer = *description;
  as_answer.type = webrtc::SdpType::Answer;
  auto no_fingerprint = *description;
  // The user fragment is present and only the fingerprint is left out, so the error can come from
  // nothing else.
  no_fingerprint.sdp = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:x\r\n";
  // The first three endpoints fail while they are being read, before there is a peer. The last is
  // well formed, but a new peer that has made no offer cannot take an answer, so it fails after
  // the peer was built.
  const Row rows[] = {
      {"webrtc://!!", "Failed to decode Base64 SDP", false},
      {"webrtc://" + std::string("e30="), "invalid session description: missing field `type`", false},  // {}
      {*webrtc::build_webrtc_endpoint(no_fingerprint, false), "SDP fingerprint attribute not found", false},
      {*webrtc::build_webrtc_endpoint(as_answer, false), "cannot apply a remote answer in this signaling state", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    const auto peers = rig.fake->peers().size();
    auto r = rig.stream_new(row.endpoint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
    const auto now = rig.fake->peers();
    ASSERT_EQ(now.size(), peers + (row.peer_built ? 1 : 0));
    if (row.peer_built) {
      // Checked without polling: the close must be done before the set-up returns its error.
      EXPECT_TRUE(now.back()->is_closed());
    }
  }

  // The context is copied so that the rig's own keeps its runtime and stack for the calls that
  // follow.
  auto without_runtime = rig.context;
  without_runtime.runtime = nullptr;
  auto r = rig.run(webrtc::webrtc_stream_new(without_runtime, "", 0, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WebRTC I/O runtime unavailable");
  auto without_stack = rig.context;
  without_stack.stack = nullptr;
  r = rig.run(webrtc::webrtc_stream_new(without_stack, "", 0, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "WebRTC stack unavailable");

  auto applied = rig.run(webrtc::webrtc_stream_apply_remote(offer, "webrtc://", {}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "WebRTC endpoint holds no session description");
  auto answer = rig.must_new(offer.local_endpoint());
  // The endpoint passed with this candidate is a real answer to the offer, so the error comes from
  // the malformed candidate.
  std::vector<std::string> bad{R"({"candidate":"candidate:x"})"};
  applied = rig.run(webrtc::webrtc_stream_apply_remote(offer, answer.local_endpoint(), bad));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "not an ICE candidate attribute: too few fields");
}

}  // namespace
