/*
 * Gives message-stream tests a fixture with a configurable transport environment, real proxies and
 * an echo server. A test changes the world's settings first and then connects, because a fresh
 * environment is built from them for each connect. Both connect helpers and the round trip run
 * their coroutines to completion on the fixture's one io_context, so tests read as plain
 * sequential code.
 */
#pragma once
// The message-stream test world: the transport world of the WebSocket tests
// with a proxy setting, and helpers that connect, send an envelope and read
// it back through an echo server.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/socket_client/socket_client.hpp"
#include "libs/zeb_common/src/stream/stream.hpp"
#include "tests/libs/zeb_common/src/socket_client/peers.hpp"
#include "tests/support/coroutine_runner.hpp"
#include "tests/support/proxy_peers.hpp"
#include "tests/support/ws_world.hpp"

namespace stream_test {

namespace asio = boost::asio;
using namespace zeb_common::socket_client;
using zeb_common::IoResult;
using zeb_common::protos::NatTestRequest;
using zeb_common::protos::RendezvousEnvelope;

class StreamWorld : public ws_test::TransportWorld {
 public:
  StreamEnv env() {
    // The proxy setting is read through a callback that captures this world, so the world must
    // outlive the environment.
    return StreamEnv{ws_settings(), [this] { return socks; }, tls()};
  }
  void use_proxy(const std::string& proxy, const std::string& user = "", const std::string& password = "") {
    socks = zeb_common::config::Socks5Server{proxy, user, password};
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world.ready()) GTEST_SKIP() << "needs Debian's python3 with python3-cryptography";
  }
  IoResult<MessageStream> connect_tcp(const std::string& target, std::uint64_t timeout_ms = 5000) {
    const std::optional<Endpoint> local;
    return test_support::run_until_done(io, connect_tcp_direct_or_proxy(world.env(), target, local, timeout_ms));
  }
  IoResult<MessageStream> connect(const std::string& target, std::uint64_t timeout_ms = 5000) {
    return test_support::run_until_done(io, connect_stream(world.env(), target, timeout_ms));
  }
  // Sends a NatTestRequest and expects it back from the echo server.
  void round_trip(MessageStream& stream, std::int32_t serial) {
    // A failed ASSERT leaves just this helper; the calling test goes on.
    RendezvousEnvelope sent{.payload = NatTestRequest{.serial = serial}};
    auto done = test_support::run_until_done(io, zeb_common::stream::stream_send(stream, sent));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    auto got = test_support::run_until_done(io, zeb_common::stream::stream_next_timeout(stream, 5000));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The outer result carries errors, while an empty inner optional means that the time ran out.
    ASSERT_TRUE(got->has_value()) << "nothing within 5 s";
    auto back = zeb_common::protos::parse_rendezvous_envelope((*got)->span());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, sent);
  }

  // Members are destroyed in reverse order, so the proxies, which were given this directory's
  // path, go before it does.
  test_support::TempDir dir;
  asio::io_context io;
  StreamWorld world;
  http_test::ProxyPeers proxies{dir.path()};
  LoopbackServer echo_server{echo};
};

}  // namespace stream_test
