// The signed key exchange and the API tunnel against the Python rendezvous
// server, which opens and seals the frames with its own implementation.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/secure_tcp.hpp"
#include "tests/support/rendezvous_world.hpp"

namespace {

namespace zlog = zeb_common::log;
using namespace rendezvous_test;
using libquillmar::common::create_sealed_session_key;
using libquillmar::common::parse_signed_key_exchange_params;
using libquillmar::common::tcp_proxy_exchange;
using zeb_common::protos::HttpHeaderPair;
using zeb_common::protos::TunneledHttpResponse;

// Each test describes the server's behaviour with peer.scenario(), sets client options in world,
// runs exchange() and then reads what the server saw from peer.log(). That log is the server's own
// view, so "secured" there does not rest on the client's word.
class SecureTcpTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_python_peer()) GTEST_SKIP() << "needs Debian's python3 with python3-nacl, python3-protobuf and protoc";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a peer
    // that did not start.
    ASSERT_NE(peer.port(), 0) << peer.server_log();
    world.server = peer.address();
  }
  // Sends one POST with the body "{}", which the log checks rely on. The environment is taken by
  // reference and must live until run() returns; a temporary from world.env() does.
  zeb_common::IoResult<TunneledHttpResponse> exchange(const TunnelEnv& env, std::string url = "http://api.test/api/x") {
    std::vector<HttpHeaderPair> headers{{.name = "Content-Type", .value = "application/json"}};
    zeb_common::protos::Bytes body{'{', '}'};
    std::string method = "POST";
    return run(tcp_proxy_exchange(env, std::move(url), std::move(method), std::move(headers), std::move(body)));
  }
  RendezvousPeer peer;
  TunnelWorld world;
};

// Each row pairs what the server sends with the exact error, or with the secured result. A broken
// key exchange is an error and never falls back to a plain connection, unlike a first message that
// is no key exchange at all.
TEST_F(SecureTcpTest, KeyExchangeOutcomes) {
  const std::string good_key = server_signing_key();
  // Decodes well as base64 but is one byte short of a 32-byte public key, so it gets past the
  // decoding and must be caught by the length check.
  std::vector<std::uint8_t> short_key(31, 1);
  const std::string short_key_text = zeb_common::password_security::base64_encode(short_key);
  struct Row {
    const char* what;
    nlohmann::json scenario;
    std::string key;
    std::string error;  // empty: the tunnel answers
    bool secured = false;
    std::uint32_t reply_version = 1;
  };
  // Expected when the parameters themselves are accepted but disagree with the version or box key
  // in the message around them.
  const std::string mismatch = "Key exchange version or public key does not match its signature";
  // Expected when parameters are needed but absent, or present but badly signed or not parseable.
  // The top bit makes them mandatory: the row with that bit alone fails, while "version 7 splits
  // the key" passes without any.
  const std::string missing = "Missing or invalid signed key exchange parameters";
  const std::vector<Row> rows = {
      {"key not base64", {}, "not*base64", "Handshake failed: invalid public key from rendezvous server"},
      {"key of 31 bytes", {}, short_key_text, "Handshake failed: invalid public key from rendezvous server"},
      {"two keys", {{"keys", 2}}, good_key, "Handshake failed: invalid key exchange message"},
      {"no key", {{"keys", 0}}, good_key, "Handshake failed: invalid key exchange message"},
      {"foreign signature", {{"bad_sig", true}}, good_key, "Signature mismatch in key exchange"},
      {"box key of 31 bytes", {{"key_len", 31}}, good_key, "Wrong their public length in key exchange"},
      {"box key of small order", {{"small_order", true}}, good_key, "Handshake failed: invalid key exchange message"},
      {"top bit without parameters", {{"top_bit", true}}, good_key, missing},
      {"parameters with a foreign signature", {{"params", "bad_sig"}}, good_key, missing},
      {"parameters that do not parse", {{"params", "garbage"}}, good_key, missing},
      {"parameters without the full magic", {{"params", "short"}}, good_key, missing},
      {"parameters one version off", {{"params", "version+1"}, {"version", 3}}, good_key, mismatch},
      {"parameters for another key", {{"params", "other_key"}}, good_key, mismatch},
      {"top bit with good parameters", {{"top_bit", true}, {"params", "good"}}, good_key, "", true, 1},
      {"good parameters", {{"params", "good"}, {"version", 7}}, good_key, "", true, 1},
      {"version 7 splits the key", {{"version", 7}}, good_key, "", true, 1},
      {"version 0 keeps one key", {{"version", 0}}, good_key, "", true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the entries of earlier rows, so the single entry expected below belongs to this
    // exchange.
    peer.clear_log();
    peer.scenario(row.scenario);
    TunnelEnv env = world.env();
    // Set after env() was called and still effective, so the environment looks the option up when
    // the exchange runs and holds no snapshot of it.
    world.options["key"] = row.key;
    auto got = exchange(env);
    if (!row.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // The full text is compared, so the error strings are part of what these rows fix; rewording
      // one in the client means changing it here.
      EXPECT_EQ(got.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message << "\n" << peer.server_log();
    EXPECT_EQ(std::string(got->body.begin(), got->body.end()), "tunnelled");
    auto log = peer.log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["secured"], row.secured) << log[0].dump();
    // The reply carries two keys: the client's 32-byte ephemeral public key and the sealed session
    // key, 32 bytes plus the 16-byte authenticator of crypto_box, which makes 48.
    EXPECT_EQ(log[0]["reply_keys"], nlohmann::json::array({32, 48}));
    // The client answers with at most version 1: an offer of 7 is answered with 1, an offer of 0
    // with 0.
    EXPECT_EQ(log[0]["reply_version"], row.reply_version);
    EXPECT_EQ(log[0]["reply_params"], 0);
    EXPECT_FALSE(log[0].contains("error")) << log[0].dump();
    EXPECT_EQ(log[0]["request"]["path"], "/api/x");
    EXPECT_EQ(log[0]["request"]["body"], "{}");
  }
}

// The exchange is secured only if the server's signature verifies under the key the client used,
// so this entry shows that an empty option led to a key matching the peer's.
TEST_F(SecureTcpTest, AnEmptyKeyOptionUsesTheBuiltInKey) {
  TunnelEnv env = world.env();
  world.options["key"] = "";
  auto got = exchange(env);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(peer.log(1).at(0)["secured"], true);
}

// Connects and secures one stream; the stream is dropped afterwards.
boost::asio::awaitable<zeb_common::IoResult<void>> connect_and_secure(const TunnelEnv* env, std::string target,
                                                                      bool log) {
  // The environment comes as a pointer, so the caller must keep it alive until the coroutine ends;
  // the target is a parameter by value and lives in the coroutine frame.
  auto stream = co_await env->connect(target, 5000);
  if (!stream) co_return std::unexpected(stream.error());
  // Default limits, held in the frame so that they outlive the awaited handshake.
  const libquillmar::common::HandshakeLimits limits;
  co_return co_await libquillmar::common::secure_rendezvous_connection(*stream, server_signing_key(), log, limits);
}

// The handshake must succeed for both values: the flag decides about the message and nothing else.
TEST_F(SecureTcpTest, TheLogFlagAnnouncesASecuredConnection) {
  for (bool log : {true, false}) {
    SCOPED_TRACE(log);
    TunnelEnv env = world.env();
    // A new capture for each pass, so the message from the pass with the flag set can't be found
    // in the other one.
    zlog::Capture capture;
    auto secured = run(connect_and_secure(&env, peer.address(), log));
    ASSERT_TRUE(secured.has_value()) << secured.error().message;
    EXPECT_EQ(capture.contains("Connection secured"), log);
  }
}

// A key is configured, yet a first message that is something else, empty or undecodable leaves the
// connection plain, and the request still goes through.
TEST_F(SecureTcpTest, ServersWithoutKeyExchangeStayPlainWithOneWarning) {
  for (const char* first : {"other", "empty", "garbage"}) {
    SCOPED_TRACE(first);
    peer.clear_log();
    peer.scenario({{"first", first}});
    zlog::Capture capture;
    TunnelEnv env = world.env();
    world.options["key"] = server_signing_key();
    auto got = exchange(env);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    auto log = peer.log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["secured"], false);
    EXPECT_EQ(log[0]["request"]["method"], "POST");
    // Counted by hand because contains() would not notice the same warning given twice.
    std::size_t warnings = 0;
    for (const auto& r : capture.records())
      if (r.level == zlog::Level::Warn && r.message.starts_with("rendezvous connection not secured: ")) ++warnings;
    EXPECT_EQ(warnings, 1u);
  }
}

// Two separate limits are tested: one for the server's first message, one for the exchange as a
// whole. Both end in the same text, so the trace names tell which one failed.
TEST_F(SecureTcpTest, TheHandshakeAndTheTunnelAreBounded) {
  world.options["key"] = server_signing_key();
  {
    SCOPED_TRACE("no first message");
    peer.scenario({{"first", "silent"}});
    TunnelEnv env = world.env();
    // Waiting in vain for the first message is an error. It does not count as a server without key
    // exchange, which would go on in plain.
    env.handshake.first_message = std::chrono::milliseconds(300);
    auto got = exchange(env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "deadline has elapsed");
  }
  {
    SCOPED_TRACE("no response");
    peer.scenario({{"tunnel", "silent"}});
    TunnelEnv env = world.env();
    // Here the server goes silent only at the tunnel stage, so the limit on the first message
    // can't end the wait and this one has to.
    env.total = std::chrono::milliseconds(700);
    const auto start = std::chrono::steady_clock::now();
    auto got = exchange(env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "deadline has elapsed");
    // A wide margin for slow machines; it only has to show that the shortened limit was in force.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(SecureTcpTest, TunnelReplies) {
  world.options["key"] = server_signing_key();
  struct Row {
    const char* tunnel;
    std::string error_prefix;
  };
  const Row rows[] = {
      {"close", "TCP proxy connection closed without response"},
      {"reset", "TCP proxy read error: "},
      {"other", "Unexpected response from TCP proxy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tunnel);
    peer.scenario({{"tunnel", row.tunnel}});
    auto got = exchange(world.env());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with(row.error_prefix)) << got.error().message;
  }
  {
    SCOPED_TRACE("undecodable");
    peer.scenario({{"tunnel", "garbage"}});
    auto got = exchange(world.env());
    ASSERT_FALSE(got.has_value());
    // The decoder words this error, so the test asks only that there is one and that it is not
    // reported as a closed connection or a read error.
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_FALSE(got.error().message.starts_with("TCP proxy"));
  }
  {
    SCOPED_TRACE("error field");
    peer.scenario({{"response", {{"status", 502}, {"body", "x"}, {"error", "upstream down"}}}});
    auto got = exchange(world.env());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // An error reported inside a decoded response is data, not a failure of the exchange: the call
    // succeeds and the caller has to look at the error field itself.
    EXPECT_EQ(got->error, "upstream down");
    EXPECT_EQ(got->status, 502);
  }
}

TEST_F(SecureTcpTest, TheTunnelCarriesTheQueryAndSkipsTheExchangeForWebSocketUse) {
  world.options["key"] = server_signing_key();
  {
    zlog::Capture capture;
    peer.clear_log();
    auto got = exchange(world.env(), "http://api.test/api/a?x=1&y=2#frag");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The server gets path and query, while the fragment is removed; the log line below shows the
    // path without its query.
    EXPECT_EQ(peer.log(1).at(0)["request"]["path"], "/api/a?x=1&y=2");
    EXPECT_TRUE(capture.contains("Sending POST /api/a via TCP proxy to " + peer.address()));
  }
  {
    peer.clear_log();
    // The server opens without a key exchange message, so a client that waited for one would not
    // get through. The option makes it skip that step even though a key is set.
    peer.scenario({{"first", "none"}});
    world.options["allow-websocket"] = "Y";
    auto got = exchange(world.env());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(peer.log(1).at(0)["secured"], false);
  }
  {
    auto bad = exchange(world.env(), "no url");
    ASSERT_FALSE(bad.has_value());
  }
}

// The content is a fixed magic followed by protobuf fields. The magic alone is accepted and gives
// an empty key and version 0, so success does not promise a 32-byte key; that is for the caller to
// compare.
TEST(SignedKeyExchangeParams, Rules) {
  const std::vector<std::uint8_t> key(32, 0xab);
  auto text = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  auto with = [&](std::vector<std::uint8_t> tail) {
    auto out = text("qmkx-params");
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Field 1 holds the 32 key bytes and field 2 the version, 7, as a varint.
  std::vector<std::uint8_t> good = {0x0a, 32};
  good.insert(good.end(), key.begin(), key.end());
  good.push_back(0x10);
  good.push_back(0x07);
  // Puts fields with other numbers and wire types ahead of the known ones. Each must be skipped by
  // its exact size, or the key and version behind it would be misread.
  std::vector<std::uint8_t> skipped = {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 1, 2, 3, 4, 0x22, 1, 9};
  skipped.insert(skipped.end(), good.begin(), good.end());
  struct Row {
    const char* what;
    std::optional<std::vector<std::uint8_t>> content;
    bool ok;
    std::size_t key_size = 0;
    std::uint32_t version = 0;
  };
  // A version varint above 32 bits is cut to its low 32 bits, so 2^32 + 1 is read as 1 and not
  // refused. Truncated fields, wire type 6 and field number 0 refuse the whole content.
  const Row rows[] = {
      {"absent", std::nullopt, false},
      {"ten bytes", text("qmkx-param"), false},
      {"another magic", text("qmkx-paramz"), false},
      {"magic alone", text("qmkx-params"), true, 0, 0},
      {"both fields", with(good), true, 32, 7},
      {"unknown fields skipped", with(skipped), true, 32, 7},
      {"version wider than 32 bits", with({0x10, 0x81, 0x80, 0x80, 0x80, 0x10}), true, 0, 1},
      {"wire type 6", with({0x0e}), false},
      {"field number 0", with({0x00, 0x01}), false},
      {"truncated key", with({0x0a, 33, 1}), false},
      {"truncated varint", with({0x10, 0x80}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<std::span<const std::uint8_t>> content;
    // The span only views the row's bytes, which stay in place for the whole loop.
    if (row.content) content = std::span<const std::uint8_t>(*row.content);
    auto got = parse_signed_key_exchange_params(content);
    ASSERT_EQ(got.has_value(), row.ok);
    if (!got) continue;
    EXPECT_EQ(got->first.size(), row.key_size);
    EXPECT_EQ(got->second, row.version);
  }
}

TEST(SealedSessionKey, OpensWithTheServerSecretAndTheZeroNonce) {
  // sodium_init returns 1 if the library was already set up, for example by an earlier test, so
  // only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  std::uint8_t server_pk[32], server_sk[32];
  crypto_box_keypair(server_pk, server_sk);
  auto material = create_sealed_session_key(server_pk);
  ASSERT_EQ(material.ephemeral_public.size(), 32u);
  ASSERT_EQ(material.sealed.size(), 48u);
  ASSERT_EQ(material.symmetric.size(), 32u);
  std::uint8_t opened[32];
  // The nonce is fixed and not sent along, so both sides must use the same one. That is sound only
  // with a fresh key pair for each call, which the last check of this test looks at.
  const std::uint8_t nonce[24] = {};
  // Opens the box as the server would, with the client's ephemeral public key and its own secret
  // key; a result of 0 means the authenticator matched as well.
  ASSERT_EQ(
      crypto_box_open_easy(opened, material.sealed.data(), 48, nonce, material.ephemeral_public.data(), server_sk), 0);
  EXPECT_EQ(std::memcmp(opened, material.symmetric.data(), 32), 0);
  auto other = create_sealed_session_key(server_pk);
  EXPECT_NE(other.ephemeral_public, material.ephemeral_public);
}

}  // namespace
