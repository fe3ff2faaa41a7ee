// The API address rules, the log forms, and API requests against the HTTPS
// test peer with the tunnel fallback through the Python rendezvous server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/common/api_request.hpp"
#include "tests/support/http_world.hpp"
#include "tests/support/rendezvous_world.hpp"

namespace {

namespace zlog = zeb_common::log;
using namespace libquillmar::common;
using rendezvous_test::ApiWorld;
using rendezvous_test::RendezvousPeer;

// For a custom rendezvous server the API port sits two below the rendezvous port: 30000 gives
// 29998, 21116 gives 21114, and a host without a port lands on 21114 as well.
TEST(ResolveApiServer, Table) {
  struct Row {
    const char* what;
    std::string api, custom, fallback;
    std::map<std::string, std::string> builtin;
    std::string want;
  };
  // Together the rows fix the order of choice: an explicit API address, then the custom server,
  // then the fallback server, then the public default. Switching device registration off beats
  // them and yields an empty address.
  const Row rows[] = {
      {"bare custom host", "", "rs.local", "", {}, "http://rs.local:21114"},
      {"custom host with the rendezvous port", "", "rs.local:21116", "", {}, "http://rs.local:21114"},
      {"custom host with another port", "", "rs.local:30000", "", {}, "http://rs.local:29998"},
      {"bracketed IPv6 with the rendezvous port", "", "[fd00::1]:21116", "", {}, "http://[fd00::1]:21114"},
      {"fallback server", "", "", "fb.local", {}, "http://fb.local:21114"},
      {"custom wins over the fallback", "", "rs.local", "fb.local", {}, "http://rs.local:21114"},
      {"api server with a slash", "http://api.local/", "rs.local", "", {}, "http://api.local"},
      {"only one slash goes", "http://api.local//", "", "", {}, "http://api.local/"},
      {"https on 21114 loses the port", "https://api.local:21114/", "", "", {}, "https://api.local"},
      {"unless allowed", "https://api.local:21114/", "", "", {{"allow-https-21114", "Y"}}, "https://api.local:21114"},
      {"plain http keeps 21114", "http://api.local:21114", "", "", {}, "http://api.local:21114"},
      {"nothing set", "", "", "", {}, "https://api.rs.example.net"},
      {"registration off", "http://api.local", "rs.local", "", {{"register-device", "N"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new world for each row keeps the fallback and built-in settings of one row out of the
    // next.
    ApiWorld world;
    world.fallback = row.fallback;
    world.builtin = row.builtin;
    EXPECT_EQ(resolve_api_server(world.env(), row.api, row.custom), row.want);
  }
}

// Only the host counts: in the first row scheme, letter case and port all differ and the URL still
// matches. With no server set, a URL on the public default host does not count as configured.
TEST(IsConfiguredApiUrl, HostsCompareWithoutCaseSchemeOrPort) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> ui;
    std::string url;
    bool want;
  };
  const Row rows[] = {
      {"same host other case", {{"api-server", "http://API.Local:8080"}}, "https://api.local/api/x", true},
      {"custom rendezvous host", {{"custom-rendezvous-server", "rs.local"}}, "http://rs.local:21114/api/x", true},
      {"other host", {{"api-server", "http://api.local"}}, "http://other.local/api/x", false},
      {"public default", {}, "https://api.rs.example.net/api/x", false},
      {"request not a URL", {{"api-server", "http://api.local"}}, "api.local/x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ApiWorld world;
    world.ui = row.ui;
    EXPECT_EQ(is_configured_api_url(world.env(), row.url), row.want);
  }
}

// Header text is read as one "name: value" pair. A JSON content type is put in front unless the
// text names one, in whatever letter case, and "A: b: c" is dropped because it splits into three
// parts.
TEST(ApiLogForms, HeadersUrlsAndResults) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto pairs = [](std::string_view header) {
    Pairs out;
    for (const auto& p : tcp_proxy_headers(header)) out.emplace_back(p.name, p.value);
    return out;
  };
  EXPECT_EQ(pairs(""), (Pairs{{"Content-Type", "application/json"}}));
  EXPECT_EQ(pairs("content-type: text/plain"), (Pairs{{"content-type", "text/plain"}}));
  EXPECT_EQ(pairs("X-Key: v"), (Pairs{{"Content-Type", "application/json"}, {"X-Key", "v"}}));
  EXPECT_EQ(pairs("A: b: c"), (Pairs{{"Content-Type", "application/json"}}));

  // The log form drops the user name, password, query and fragment, so none of them reaches a log
  // line. A port equal to the scheme's default goes too, while 8443 and 21114 stay.
  EXPECT_EQ(url_for_log("https://user:pw@h.local:8443/a/b?q=1#f"), "https://h.local:8443/a/b");
  EXPECT_EQ(url_for_log("https://h.local:443/x"), "https://h.local/x");
  EXPECT_EQ(url_for_log("http://[fd00::1]:21114/api"), "http://[fd00::1]:21114/api");
  EXPECT_EQ(url_for_log("no url"), "<invalid-url>");

  // A success shows its status but not the body. An error text is quoted and escaped, so a line
  // break inside it cannot split the log line.
  EXPECT_EQ(result_for_log(HttpAnswer{503, "x"}), "Ok(503)");
  EXPECT_EQ(result_for_log(sys::fail("a \"b\"\n\\")), "Err(\"a \\\"b\\\"\\n\\\\\")");
}

// A socket that accepts connections in the kernel and never answers.
class SilentServer {
 public:
  SilentServer() {
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
    // below. After listen the kernel completes handshakes by itself, so a client connects and then
    // waits for bytes that do not come.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Holds the HTTPS side, the rendezvous server and the option world for one test. The clients
// member is declared last and so is destroyed first, while the http_world it was built from is
// still alive.
class PostApiRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here, or the failed assertion on the port below, also keeps the test body from
    // running, so the tests may rely on a running rendezvous server.
    if (auto why = rendezvous_test::api_peers_missing(http_world)) {
      GTEST_SKIP() << *why;
    }
    ASSERT_NE(rendezvous.port(), 0) << rendezvous.server_log();
    world.tunnel.server = rendezvous.address();
    world.options["key"] = rendezvous_test::server_signing_key();
    auto client_env = http_world.clients().env();
    // One-second bounds keep the test with the silent server short; without them it would wait for
    // whatever the default limits are.
    client_env.post_limits = {std::chrono::milliseconds(1000), {}, std::chrono::milliseconds(1000)};
    clients = std::make_unique<libquillmar::zebs_http::http_client::HttpClients>(client_env);
  }
  // The result borrows pointers to fixture members and must not outlive the fixture.
  ApiEnv env() {
    ApiEnv e = world.env();
    e.clients = clients.get();
    e.tls_cache = &http_world.cache;
    e.counters = &http_world.counters;
    return e;
  }
  sys::Result<std::string> post(const std::string& url) {
    // The environment is a local that stays alive until run has returned the result, so the
    // request can refer to it throughout.
    ApiEnv e = env();
    std::string body = R"({"a":1})";
    std::string header;
    return rendezvous_test::run(post_api_request(e, url, std::move(body), std::move(header)));
  }
  std::size_t tunnel_connections() { return rendezvous.log(1).size(); }

  http_test::HttpWorld http_world;
  RendezvousPeer rendezvous;
  ApiWorld world;
  std::unique_ptr<libquillmar::zebs_http::http_client::HttpClients> clients;
};

TEST_F(PostApiRequestTest, StatusesAndTheTunnelFallback) {
  http_test::HttpPeer https(http_world.pem("good"), http_world.key("good"));
  ASSERT_NE(https.port(), 0);
  const std::string url = https.url("https", "/reply");
  // The tunnel is tried only for the configured API, so the peer's own address must be set here
  // for the 503 rows to reach it.
  world.ui["api-server"] = https.url("https", "");
  struct Row {
    const char* what;
    int status;
    nlohmann::json tunnel;  // scenario of the rendezvous server
    std::map<std::string, std::string> options;
    sys::Result<std::string> want;
    std::size_t tunnels;
    std::string tunnel_warning = {};  // the second warning, when the tunnel fails too
  };
  // Only the 5xx rows leave the direct path; a 404 returns its body like a 200. When the tunnel
  // fails too, the caller gets the first error, "HTTP 503: fine", and the tunnel's reason appears
  // only in the log.
  const std::vector<Row> rows = {
      {"200", 200, {}, {}, "fine", 0},
      {"404 is an answer", 404, {}, {}, "fine", 0},
      {"503 then the tunnel", 503, {}, {}, "tunnelled", 1},
      {"503 and a tunnel error field",
       503,
       {{"response", {{"status", 500}, {"error", "no upstream"}}}},
       {},
       sys::fail("HTTP 503: fine"),
       1,
       "TCP proxy fallback also failed: TCP proxy error: no upstream"},
      {"503 and a closed tunnel", 503, {{"tunnel", "close"}}, {}, sys::fail("HTTP 503: fine"), 1},
      {"503 with WebSocket use", 503, {}, {{"allow-websocket", "Y"}}, sys::fail("HTTP 503: fine"), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Peers and options are shared by the rows, so the log is emptied and allow-websocket removed
    // each time. Otherwise the tunnel count and the first log entry could belong to an earlier
    // row.
    rendezvous.clear_log();
    rendezvous.scenario(row.tunnel);
    https.set_reply("fine", row.status);
    world.options.erase("allow-websocket");
    for (const auto& [k, v] : row.options) world.options[k] = v;
    zlog::Capture capture;
    EXPECT_EQ(post(url), row.want);
    EXPECT_EQ(rendezvous.log(row.tunnels).size(), row.tunnels);
    if (row.tunnels) {
      EXPECT_EQ(capture.messages("libquillmar::common").at(0),
                "HTTP POST to " + url_for_log(url) + " failed or 5xx (result: Ok(503)), trying TCP proxy fallback");
      // The tunnelled request must carry the same body, so the failed direct attempt may not have
      // used it up.
      EXPECT_EQ(rendezvous.log().at(0)["request"]["body"], R"({"a":1})");
    }
    if (!row.tunnel_warning.empty()) {
      EXPECT_EQ(capture.messages("libquillmar::common").back(), row.tunnel_warning);
    }
  }
  EXPECT_EQ(https.requests().back()["body"], R"({"a":1})");
}

TEST_F(PostApiRequestTest, AnErrorPageIsCutInTheError) {
  http_test::HttpPeer https(http_world.pem("good"), http_world.key("good"));
  https.set_reply(std::string(5000, 'e'), 502);
  // With WebSocket use allowed no tunnel is tried, so the direct error comes back as it is: 5000
  // bytes were sent, and the message holds ERROR_BODY_LIMIT of them.
  world.options["allow-websocket"] = "Y";
  auto got = post(https.url("https", "/reply"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "HTTP 502: " + std::string(ERROR_BODY_LIMIT, 'e'));
}

// A body error is no send failure: one attempt, though the system back-end
// would be trusted, and the error names the bound.
TEST_F(PostApiRequestTest, AnEndlessOrOversizedBodyEndsWithTheBodyBound) {
  http_world.system = http_world.system_trusting_ca.get();
  // No time bound: the body bound alone has to end the request.
  clients = std::make_unique<libquillmar::zebs_http::http_client::HttpClients>(http_world.clients().env());
  http_test::HttpPeer https(http_world.pem("good"), http_world.key("good"));
  ASSERT_NE(https.port(), 0);
  const std::string rows[] = {
      "/endless", "/sized/" + std::to_string(libquillmar::zebs_http::http_client::WHOLE_BODY_LIMIT + 1) + "/gzip"};
  std::size_t sent = 0;
  for (const auto& path : rows) {
    SCOPED_TRACE(path);
    const std::string url = https.url("https", path);
    auto got = post(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "HttpError { kind: Body, url: \"" + url +
                                       "\", message: \"body exceeds the bound of 16 MiB (16777216 bytes)\" }");
    EXPECT_EQ(https.requests().size(), ++sent);
  }
}

TEST_F(PostApiRequestTest, AServerThatNeverAnswersIsBoundedThenTunnelled) {
  SilentServer silent;
  const std::string base = "https://127.0.0.1:" + std::to_string(silent.port());
  world.ui["api-server"] = base;
  auto got = post(base + "/api/x");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "tunnelled");
  EXPECT_EQ(tunnel_connections(), 1u);
  // Not the configured API: the error comes back after the bound.
  world.ui["api-server"] = "http://elsewhere.local";
  auto direct = post(base + "/api/x");
  EXPECT_FALSE(direct.has_value());
}

TEST_F(PostApiRequestTest, TheTunnelAloneWhenBuiltInSoAndOnlyForTheConfiguredApi) {
  http_test::HttpPeer https(http_world.pem("good"), http_world.key("good"));
  https.set_reply("direct", 200);
  world.ui["api-server"] = https.url("https", "");
  world.builtin["use-raw-tcp-for-api"] = "Y";
  EXPECT_EQ(post(https.url("https", "/reply")), "tunnelled");
  // An empty request list proves the tunnel was the first choice and not a fallback after a direct
  // attempt.
  EXPECT_TRUE(https.requests().empty());
  // The built-in setting is still on, but allowing WebSocket use overrides it and the post goes
  // straight to the HTTPS peer.
  world.options["allow-websocket"] = "Y";
  rendezvous.scenario({{"first", "none"}});
  EXPECT_EQ(post(https.url("https", "/reply")), "direct");
}

}  // namespace
