// Which kind of message stream a target becomes, and the WebSocket kind
// through the message stream's operations.
#include <gtest/gtest.h>

#include "tests/libs/zeb_common/src/socket_client/world.hpp"

using namespace stream_test;

TEST_F(StreamTest, KindByTarget) {
  if (!ws_test::have_python_module("websockets")) GTEST_SKIP() << "needs python3-websockets";
  ws_test::WsPeer ws_peer;
  ASSERT_NE(ws_peer.port(), 0);
  // to_websocket_url adds 2 to a port that is not the rendezvous port's.
  const std::string ws_target = "127.0.0.1:" + std::to_string(ws_peer.port() - 2);
  world.rendezvous_server = "rs.example.net:21116";
  enum class Want { WebRtcRefused, WebSocket, Tcp, TcpFailure };
  struct Row {
    std::string target;
    const char* allow_websocket;
    bool with_proxy;
    Want want;
  };
  const Row rows[] = {
      {"webrtc://", "", false, Want::WebRtcRefused},  // nine characters are enough
      {"webrtc://peer-endpoint", "Y", false, Want::WebRtcRefused},
      {"webrtc:/peer", "", false, Want::TcpFailure},  // one slash: not WebRTC
      {ws_target, "Y", false, Want::WebSocket},
      {ws_target, "Y", true, Want::WebSocket},  // WebSocket targets do not use the proxy setting
      {"ws://127.0.0.1:" + std::to_string(ws_peer.port()) + "/ws/id", "Y", false, Want::WebSocket},
      {echo_server.target(), "", false, Want::Tcp},
      {echo_server.target(), "y", false, Want::Tcp},
      // A WebSocket URL stays one while the option is off.
      {"ws://127.0.0.1:" + std::to_string(ws_peer.port()), "", false, Want::WebSocket},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target + " allow-websocket=" + row.allow_websocket);
    world.options["allow-websocket"] = row.allow_websocket;
    if (row.with_proxy) {
      world.use_proxy("http://127.0.0.1:1");
    } else {
      world.socks.reset();
    }
    auto stream = connect(row.target);
    switch (row.want) {
      case Want::WebRtcRefused:  // this world gives no WebRTC context (webrtc_test.cpp does)
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().kind, zeb_common::IoErrorKind::Unsupported);
        EXPECT_EQ(stream.error().message, "no WebRTC context");
        break;
      case Want::TcpFailure:
        ASSERT_FALSE(stream.has_value());
        EXPECT_NE(stream.error().kind, zeb_common::IoErrorKind::Unsupported) << stream.error().message;
        break;
      case Want::WebSocket:
        ASSERT_TRUE(stream.has_value()) << stream.error().message;
        EXPECT_TRUE(stream->is_websocket());
        EXPECT_FALSE(stream->local_addr().has_value());
        round_trip(*stream, 4);
        break;
      case Want::Tcp:
        ASSERT_TRUE(stream.has_value()) << stream.error().message;
        EXPECT_TRUE(stream->is_tcp());
        round_trip(*stream, 4);
        break;
    }
  }
}

TEST_F(StreamTest, WebSocketKindSealedAfterKey) {
  if (!ws_test::have_python_module("websockets")) GTEST_SKIP() << "needs python3-websockets";
  ws_test::WsPeer ws_peer;
  world.options["allow-websocket"] = "Y";
  auto stream = connect(ws_peer.url("ws", "/ws/relay"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  round_trip(*stream, 1);
  zeb_common::SecretBytes key(32);
  key.data()[5] = 9;
  ASSERT_TRUE(zeb_common::stream::stream_set_key(*stream, std::move(key), true, {}).has_value());
  round_trip(*stream, 2);  // our first sealed message comes back and opens as the first received
  // Nothing more is coming: a time-out of 0 answers nothing at once.
  auto none = test_support::run_until_done(io, zeb_common::stream::stream_next_timeout(*stream, 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  zeb_common::stream::stream_drop(std::move(*stream));
}
