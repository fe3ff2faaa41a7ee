// The switch-grant registration against the Python rendezvous server, which
// checks the body, the verifier and the signature with the device's public
// key and answers as scripted; and against the HTTPS test peer.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <string>
#include <vector>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/zebs_http/sync/switch_grant.hpp"
#include "tests/support/http_world.hpp"
#include "tests/support/rendezvous_world.hpp"

namespace {

namespace zlog = zeb_common::log;
namespace sync = libquillmar::zebs_http::sync;
using libquillmar::common::ApiEnv;

// Pads each byte to two lowercase digits, so 0x0a gives "0a" and the 32-byte public key becomes 64
// characters.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Gives each test a fresh key pair, its own scripted rendezvous server and its own settings. A
// test calls script() first, then run_grant(), and reads the outcome from two places: the captured
// log lines and the requests the server recorded.
class SwitchGrantTest : public testing::Test {
 protected:
  // A skip or a failed ASSERT here leaves clients unset, and gtest then does not run the test
  // body, so the tests can use clients without a check.
  void SetUp() override {
    if (auto why = rendezvous_test::api_peers_missing(http_world)) {
      GTEST_SKIP() << *why;
    }
    ASSERT_NE(rendezvous.port(), 0) << rendezvous.server_log();
    // sodium_init returns 0 the first time and 1 when the library is already initialised, as in
    // the second test of one process; only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    // crypto_sign_keypair writes 32 and 64 bytes through raw pointers, so both vectors need their
    // full size beforehand.
    public_key.resize(32);
    secret_key.resize(64);
    crypto_sign_keypair(public_key.data(), secret_key.data());
    world.tunnel.server = rendezvous.address();
    world.options["key"] = rendezvous_test::server_signing_key();
    // Requests are expected in the rendezvous server's log and not at this address; the raw TCP
    // option below is set for that route.
    world.ui["api-server"] = "http://127.0.0.1:9";
    world.builtin["use-raw-tcp-for-api"] = "Y";
    clients = std::make_unique<libquillmar::zebs_http::http_client::HttpClients>(http_world.clients().env());
  }
  // Builds the environment anew for each call from the fixture's current state, so changes a test
  // makes to world or to the keys beforehand take effect. Nothing is returned: success and failure
  // show only in the log lines and in what the server received.
  void run_grant(const std::string& code) {
    ApiEnv api = world.env();
    api.clients = clients.get();
    api.tls_cache = &http_world.cache;
    api.counters = &http_world.counters;
    sync::SwitchGrantEnv env;
    env.api = &api;
    env.get_id = [] { return std::string("123456789"); };
    // The secret key comes first. The members are read when the callback runs, which is how
    // NoDeviceKey gets its empty key through.
    env.get_key_pair = [this] { return zeb_common::config::KeyPair{secret_key, public_key}; };
    // The 999 ms tell cutting from rounding: the tests expect 1700000000 seconds, where rounding
    // would give 1700000001.
    env.unix_millis = [] { return std::int64_t{1700000000999}; };
    rendezvous_test::run([&]() -> boost::asio::awaitable<bool> {
      co_await sync::register_switch_grant(env, code);
      co_return true;
    }());
  }
  // Hands the server what it needs to check a request by itself, the public key in hex and the
  // plain code, together with its replies. A row that expects a retry lists two replies.
  void script(const std::string& code, const std::vector<std::string>& replies) {
    rendezvous.scenario(
        {{"tunnel", "switch"}, {"grant", {{"device_pk", hex(public_key)}, {"code", code}, {"replies", replies}}}});
  }
  // Keeps only messages logged under this one module name, so lines from the HTTP or tunnel code
  // cannot disturb the exact comparisons.
  std::vector<std::string> sync_lines(const zlog::Capture& c) { return c.messages("libquillmar::zebs_http::sync"); }

  http_test::HttpWorld http_world;
  rendezvous_test::RendezvousPeer rendezvous;
  rendezvous_test::ApiWorld world;
  std::vector<std::uint8_t> public_key, secret_key;
  // Declared after http_world and so destroyed before it; the environment it is built from holds
  // callbacks and pointers into http_world.
  std::unique_ptr<libquillmar::zebs_http::http_client::HttpClients> clients;
};

TEST_F(SwitchGrantTest, TheSignedBodyIsCheckedByTheServer) {
  const std::string code = "5f0c2a8e-3b7d-4c1e-9a6f-0d2b4e6a8c10";
  script(code, {R"({"accepted":true})"});
  zlog::Capture capture;
  run_grant(code);
  auto log = rendezvous.log(1);
  ASSERT_EQ(log.size(), 1u);
  const auto& grant = log[0]["grant"];
  // Comparing the whole list makes an additional field fail the test as well as a missing one.
  EXPECT_EQ(grant["keys"], nlohmann::json::array({"id", "signature", "switch_code_verifier", "timestamp"}));
  EXPECT_EQ(grant["signature_ok"], true);
  EXPECT_EQ(grant["verifier_ok"], true);
  // The time travels as text in whole seconds; a JSON number would not compare equal to this
  // string.
  EXPECT_EQ(grant["timestamp"], "1700000000");
  EXPECT_EQ(grant["id"], "123456789");
  EXPECT_EQ(log[0]["request"]["path"], "/api/switch-grant");
  // Content-Type must be the only header. The arrays are spelled out because nlohmann reads a
  // plain brace list of string-led pairs as an object.
  EXPECT_EQ(log[0]["request"]["headers"],
            nlohmann::json::array({nlohmann::json::array({"Content-Type", "application/json"})}));
  // A successful registration logs nothing in this module.
  EXPECT_TRUE(sync_lines(capture).empty());
}

// Covers how a reply steers the registration: a rejection with a usable server_time leads to one
// more request with that time, and everything else ends after the first.
TEST_F(SwitchGrantTest, Replies) {
  struct Row {
    const char* what;
    std::vector<std::string> replies;
    std::vector<std::string> lines;
    // One entry per expected request, in order, so the length also fixes how many requests may be
    // sent.
    std::vector<std::string> timestamps;
  };
  const std::string retry = "Switch grant timestamp rejected, retrying with server time";
  // A negative time such as -5 is used as it stands, and the 7 in the second rejection starts no
  // third request. 1.5 is no integer and 18446744073709551615 lies above the signed 64-bit maximum
  // of 9223372036854775807, so both count as a rejection without a time. The text "yes" is not
  // taken for a boolean.
  const std::vector<Row> rows = {
      {"rejected then accepted",
       {R"({"accepted":false,"server_time":1234})", R"({"accepted":true})"},
       {retry},
       {"1700000000", "1234"}},
      {"rejected twice",
       {R"({"accepted":false,"server_time":-5})", R"({"accepted":false,"server_time":7})"},
       {retry, "Failed to register switch grant after retrying with server time"},
       {"1700000000", "-5"}},
      {"rejected without time",
       {R"({"accepted":false})"},
       {"Failed to register switch grant: rejected by server"},
       {"1700000000"}},
      {"fractional time",
       {R"({"accepted":false,"server_time":1.5})"},
       {"Failed to register switch grant: rejected by server"},
       {"1700000000"}},
      {"time beyond 64 bits",
       {R"({"accepted":false,"server_time":18446744073709551615})"},
       {"Failed to register switch grant: rejected by server"},
       {"1700000000"}},
      {"accepted as text",
       {R"({"accepted":"yes"})"},
       {"Failed to register switch grant: missing accepted response"},
       {"1700000000"}},
      {"empty object", {"{}"}, {"Failed to register switch grant: missing accepted response"}, {"1700000000"}},
      {"an array", {"[true]"}, {"Failed to register switch grant: missing accepted response"}, {"1700000000"}},
  };
  const std::string code = "0d2b4e6a-8c10-4c1e-9a6f-5f0c2a8e3b7d";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this the requests of earlier rows would still be in the log and break the size check
    // below.
    rendezvous.clear_log();
    script(code, row.replies);
    zlog::Capture capture;
    run_grant(code);
    EXPECT_EQ(sync_lines(capture), row.lines);
    auto log = rendezvous.log(row.timestamps.size());
    // Must stop the test on a mismatch, since the loop indexes row.timestamps by the log's size.
    ASSERT_EQ(log.size(), row.timestamps.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i]["grant"]["timestamp"], row.timestamps[i]);
      // Holds for the retry too: its timestamp differs from the first request's, yet its signature
      // must still verify.
      EXPECT_EQ(log[i]["grant"]["signature_ok"], true);
    }
  }
}

// Having nowhere to register is no error, so these cases must stay silent as well as send nothing.
// Both rows keep the raw TCP option, so its absence cannot explain the empty log.
TEST_F(SwitchGrantTest, NothingIsSentWithoutASelfHostedApiServer) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> ui, builtin;
  };
  const Row rows[] = {
      {"public default", {}, {{"use-raw-tcp-for-api", "Y"}}},
      {"registration off",
       {{"api-server", "http://127.0.0.1:9"}},
       {{"use-raw-tcp-for-api", "Y"}, {"register-device", "N"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Replaces the whole map, which also removes the api-server entry made in SetUp; the first row
    // depends on that.
    world.ui = row.ui;
    world.builtin = row.builtin;
    zlog::Capture capture;
    run_grant("c");
    EXPECT_TRUE(sync_lines(capture).empty());
    EXPECT_TRUE(rendezvous.log().empty());
  }
}

TEST_F(SwitchGrantTest, NoDeviceKey) {
  // The public key stays in place, so a missing secret key alone must stop the registration before
  // anything is sent.
  secret_key.clear();
  zlog::Capture capture;
  run_grant("c");
  EXPECT_EQ(sync_lines(capture), (std::vector<std::string>{"Failed to register switch grant: no device key"}));
  EXPECT_TRUE(rendezvous.log().empty());
}

TEST_F(SwitchGrantTest, HttpAnswersThatAreNoGrant) {
  http_test::HttpPeer https(http_world.pem("good"), http_world.key("good"));
  ASSERT_NE(https.port(), 0);
  world.builtin.clear();
  world.options["allow-websocket"] = "Y";  // no tunnel fallback
  struct Row {
    const char* what;
    int status;
    std::string body;
    std::string line_prefix;
    std::string api_path = "/reply";
  };
  const Row rows[] = {
      {"an endless body", 200, "",
       "Failed to register switch grant: HttpError { kind: Body, url: \"" +
           https.url("https", "/endless/api/switch-grant") +
           "\", message: \"body exceeds the bound of 16 MiB (16777216 bytes)\" }",
       "/endless"},
      {"a 502 page", 502, "<html>bad gateway</html>",
       "Failed to register switch grant: HTTP 502: <html>bad gateway</html>"},
      {"not JSON", 200, "<html>ok</html>", "Failed to register switch grant: invalid response: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    world.ui["api-server"] = https.url("https", row.api_path);
    https.set_reply(row.body, row.status);
    zlog::Capture capture;
    run_grant("c");
    auto lines = sync_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(row.line_prefix)) << lines[0];
  }
  auto sent = https.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["path"], "/reply/api/switch-grant");
}

TEST(SwitchCodeVerifier, IsTheDoubleDigestOfTheCode) {
  // base64(SHA-256("switch-grant-verifier\0" || base64(SHA-256("abc")))), from the coreutils and openssl tools.
  const std::string got = sync::switch_code_verifier("abc");
  // The shell's printf turns \0 into a NUL byte, and $(...) drops the newline that base64 adds, so
  // the outer digest covers the prefix, the NUL and exactly the 44 characters of the inner one.
  FILE* p = popen(
      "printf 'switch-grant-verifier\\0%s' \"$(printf abc | openssl dgst -sha256 -binary | base64)\" | openssl dgst "
      "-sha256 -binary | base64",
      "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  // The output still ends in base64's newline, which must go before the comparison.
  std::string want(buf, n);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(got, want);
  // 32 digest bytes make 11 groups of three, the last one padded, and 11 times 4 is 44.
  EXPECT_EQ(got.size(), 44u);
  // The explicit length keeps the NULs, at which a plain C string would end: 12 for
  // "switch-grant", then three NULs and three single characters make 18. The literal is split
  // before "1" because "\01" would be read as one octal escape.
  EXPECT_EQ(sync::switch_grant_message("i", "v", "1"), std::string("switch-grant\0i\0v\0"
                                                                   "1",
                                                                   18));
}

}  // namespace
