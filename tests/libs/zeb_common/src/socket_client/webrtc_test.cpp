// The WebRTC kind of message stream on the in-process fake stack: chosen by
// "webrtc://" targets, driven by the message stream's operations, keys that
// only raise its flag, and drop closing the peer connection.
#include <gtest/gtest.h>

#include "libs/zeb_common/src/socket_client/socket_client.hpp"
#include "libs/zeb_common/src/stream/stream.hpp"
#include "tests/support/webrtc_rig.hpp"

using namespace zeb_common::socket_client;
using namespace zeb_common::stream;
namespace protos = zeb_common::protos;
namespace webrtc = zeb_common::webrtc;

namespace {

class WebRtcMessageStreams : public ::testing::Test {
 protected:
  zeb_common::IoResult<MessageStream> connect(std::string target) {
    StreamEnv env;
    env.webrtc = &rig.context;
    return rig.run(connect_stream(env, std::move(target), 5000));
  }
  static webrtc::WebRtcDataStream& rtc(MessageStream& s) { return std::get<webrtc::WebRtcDataStream>(s.kind()); }

  webrtc_test::Rig rig;
};

}  // namespace

TEST_F(WebRtcMessageStreams, ChosenByTargetAndDrivenByTheStreamOperations) {
  auto offer = connect("webrtc://");  // nine characters: an offer without a remote description
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  ASSERT_TRUE(offer->is_webrtc());
  EXPECT_EQ(rtc(*offer).stream_timeout_ms, 5000u);
  EXPECT_FALSE(rtc(*offer).relay_only());
  auto answer = connect(rtc(*offer).local_endpoint());
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_TRUE(rig.connect(rtc(*offer), rtc(*answer)).has_value());
  ASSERT_TRUE(rig.wait_open(rtc(*answer)).has_value());

  const protos::RendezvousEnvelope sent{.payload = protos::NatTestRequest{.serial = 21}};
  // Nothing yet: the time-out answers nothing and the stream stays usable.
  auto none = rig.run(stream_next_timeout(*answer, 50));
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // Keys never seal this kind: version 1 is refused, version 0 only raises
  // the flag.
  zeb_common::bytes_codec::KeyExchangeTranscript v1;
  v1.version = 1;
  auto refused = stream_set_key(*offer, zeb_common::SecretBytes(32), true, v1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "key exchange version 1 does not apply to WebRTC");
  EXPECT_FALSE(rtc(*offer).shared->key_set.load());
  zeb_common::bytes_codec::KeyExchangeTranscript v2;
  v2.version = 2;
  auto unknown = stream_set_key(*offer, zeb_common::SecretBytes(32), true, v2);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unsupported key exchange version 2");
  ASSERT_TRUE(stream_set_key(*offer, zeb_common::SecretBytes(32), true, {}).has_value());
  EXPECT_TRUE(rtc(*offer).shared->key_set.load());

  ASSERT_TRUE(rig.run(stream_send(*offer, sent)).has_value());
  auto got = rig.run(stream_next_timeout(*answer, 5000));
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "nothing" : got.error().message);
  auto back = protos::parse_rendezvous_envelope((*got)->span());  // unsealed
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sent);
  // A time-out of 0 still takes a message that has arrived by then.
  ASSERT_TRUE(rig.run(stream_send(*offer, sent)).has_value());
  std::optional<zeb_common::bytes_codec::BytesMut> there;
  EXPECT_TRUE(test_support::eventually([&] {
    auto polled = rig.run(stream_next_timeout(*answer, 0));
    if (polled && *polled) there = std::move(*polled);
    return there.has_value();
  }));
  if (there) {
    EXPECT_EQ(protos::parse_rendezvous_envelope(there->span()), back);
  }

  // Dropping a stream closes its peer connection on the WebRTC runtime.
  const auto peer = rig.peer(rtc(*offer));
  stream_drop(std::move(*offer));
  EXPECT_TRUE(test_support::eventually([&] { return peer->is_closed(); }));
}

TEST_F(WebRtcMessageStreams, BadEndpointTextFails) {
  auto bad = connect("webrtc://not base64 at all");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, zeb_common::IoErrorKind::InvalidInput) << bad.error().message;
}
