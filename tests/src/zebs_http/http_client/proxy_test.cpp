#include <gtest/gtest.h>

#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/proxy/proxy.hpp"
#include "tests/support/http_world.hpp"
#include "tests/support/privileges.hpp"
#include "tests/support/proxy_peers.hpp"

using namespace http_test;
using zeb_common::proxy::ProxyError;
using zeb_common::proxy::ProxyScheme;
namespace zlog = zeb_common::log;

TEST(ParseProxyUrl, SettingForms) {
  struct Row {
    std::string text;
    bool ok;
    ProxyScheme::Kind kind;
    std::string host;  // or the error message
    bool auth;
  };
  using K = ProxyScheme::Kind;
  const Row rows[] = {
      {"http://Proxy.Example.NET:3128", true, K::Http, "proxy.example.net:3128", false},
      {"http://proxy.example.net:80", true, K::Http, "proxy.example.net", false},  // default port dropped
      {"https://proxy.example.net", true, K::Https, "proxy.example.net", false},
      {"https://u:p@[::1]:8443/", true, K::Https, "[::1]:8443", true},
      {"http://user@proxy.example.net", true, K::Http, "proxy.example.net", false},  // no password: no credentials
      {"socks5://127.0.0.1", true, K::Socks5, "127.0.0.1:1080", false},
      {"socks5://u:p@127.0.0.1:9050", true, K::Socks5, "127.0.0.1:9050", true},
      {"127.0.0.1:1080", true, K::Socks5, "127.0.0.1:1080", false},  // bare address: SOCKS5
      {"localhost", true, K::Socks5, "", false},                     // bare name: SOCKS5 on 1080, resolved
      {"localhost:1080", false, K::Http, "The url is error: localhost:1080", false},
      {"socks5h://127.0.0.1:1080", false, K::Http, "The url is error: socks5h", false},
      {"ftp://proxy.example.net", false, K::Http, "The url is error: ftp", false},
      {"1.2.3.4:99999", false, K::Http, "The url parse error: invalid port number", false},
      {"http://", false, K::Http, "The url parse error: empty host", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = zeb_common::proxy::parse_proxy_url(row.text, 5000);
    ASSERT_EQ(r.has_value(), row.ok) << (r ? r->scheme.host : r.error().message());
    if (!row.ok) {
      EXPECT_EQ(r.error().message(), row.host);
      continue;
    }
    EXPECT_EQ(r->scheme.kind, row.kind);
    if (!row.host.empty()) {
      EXPECT_EQ(r->scheme.host, row.host);
    }
    if (row.host.empty()) {
      EXPECT_TRUE(r->scheme.host.ends_with(":1080")) << r->scheme.host;
    }
    EXPECT_EQ(r->scheme.auth.has_value(), row.auth);
    EXPECT_EQ(r->connect_timeout_ms, 5000u);
  }
  auto with_user = zeb_common::proxy::parse_proxy_url("http://a%40b:p%3Aq@proxy.example.net", 0);
  ASSERT_TRUE(with_user.has_value());
  EXPECT_EQ(with_user->scheme.auth->username, "a%40b");  // as written, not decoded
  EXPECT_EQ(with_user->scheme.auth->password, "p%3Aq");
  zeb_common::proxy::proxy_auth_new(with_user->scheme, "u2", "p2");
  EXPECT_EQ(with_user->scheme.auth->username, "u2");
  EXPECT_EQ(zeb_common::proxy::proxy_target_address(with_user->scheme), "proxy.example.net:80");
}

namespace {

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world.ready()) GTEST_SKIP() << "needs Debian's python3 with python3-cryptography";
  }
  HttpResult get(const std::string& url, TlsType type = TlsType::BuiltinTls) {
    HttpRequest req;
    req.url = url;
    return world.clients().create_blocking_http_client(type, false).send(req);
  }

  int start_tinyproxy(const std::string& extra = "") { return proxies.start_tinyproxy(extra); }
  int start_dante() { return proxies.start_dante(); }
  int start_stunnel(int target) { return proxies.start_stunnel(target, world.pem("good"), world.key("good")); }

  HttpWorld world;
  test_support::TempDir dir;
  ProxyPeers proxies{dir.path()};
};

}  // namespace

TEST_F(ProxyTest, RequestsGoThroughEachKindOfProxy) {
  HttpPeer origin(world.pem("good"), world.key("good"));
  HttpPeer plain_origin;
  ASSERT_NE(origin.port(), 0);
  const int tp = start_tinyproxy();
  const int socks = start_dante();
  if (tp == 0 || socks == 0) GTEST_SKIP() << "needs tinyproxy and dante-server";
  const int tls_proxy = start_stunnel(tp);
  if (tls_proxy == 0) GTEST_SKIP() << "needs stunnel4";
  struct Row {
    std::string proxy;
    const char* log;  // where the proxy's own log shows the tunnel
  };
  const Row rows[] = {
      {"http://127.0.0.1:" + std::to_string(tp), "tinyproxy.log"},
      {"https://localhost:" + std::to_string(tls_proxy), "stunnel.log"},
      {"socks5://127.0.0.1:" + std::to_string(socks), "danted.log"},
      {"127.0.0.1:" + std::to_string(socks), "danted.log"},
  };
  std::size_t seen = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proxy);
    world.socks = zeb_common::config::Socks5Server{row.proxy, "", ""};
    const std::size_t log_before = test_support::read_file(dir / row.log).size();
    auto r = get(origin.url("https", "/plain", "localhost"));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->body, "hello plain");
    EXPECT_EQ(origin.requests().size(), ++seen);
    EXPECT_GT(test_support::read_file(dir / row.log).size(), log_before) << "the proxy did not see the request";
    // A plain URL through an HTTPS proxy: the TLS type the caller remembers
    // for the proxy decides how the proxy is trusted.
    auto p = get(plain_origin.url("http", "/plain"), TlsType::BuiltinTls);
    ASSERT_TRUE(p.has_value()) << p.error().debug();
    EXPECT_EQ(p->body, "hello plain");
  }
  EXPECT_NE(test_support::read_file(dir / "tinyproxy.log").find("CONNECT"), std::string::npos);
}

TEST_F(ProxyTest, ProxyCredentialsAreSentAndNeverShown) {
  HttpPeer origin(world.pem("good"), world.key("good"));
  const int tp = start_tinyproxy("BasicAuth quill s3cret-pw\n");
  if (tp == 0) GTEST_SKIP() << "needs tinyproxy";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(tp);
  world.socks = zeb_common::config::Socks5Server{proxy, "quill", "s3cret-pw"};
  auto ok = get(origin.url("https", "/plain", "localhost"));
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();

  // Credentials in the record replace those of the URL only when both are set.
  world.socks = zeb_common::config::Socks5Server{"http://quill:wrong-pw@127.0.0.1:" + std::to_string(tp), "quill", ""};
  zlog::Capture capture;
  auto refused = get(origin.url("https", "/plain?token=hidden", "localhost"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_request());
  for (const std::string& text : {refused.error().debug(), refused.error().display()}) {
    EXPECT_EQ(text.find("wrong-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  }
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("wrong-pw"), std::string::npos) << m;
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(ProxyTest, UnusableProxyFailsTheRequestInsteadOfGoingDirect) {
  HttpPeer origin(world.pem("good"), world.key("good"));
  ASSERT_NE(origin.port(), 0);
  struct Row {
    std::string proxy;
    std::string log_line;  // empty: the proxy is set up but refuses
  };
  const Row rows[] = {
      {"localhost:1080", "Failed to configure proxy: The url is error: localhost:1080"},
      {"ftp://127.0.0.1:21", "Failed to configure proxy: The url is error: ftp"},
      {"http://127.0.0.1:" + std::to_string(free_port()), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proxy);
    world.socks = zeb_common::config::Socks5Server{row.proxy, "", ""};
    zlog::Capture capture;
    auto r = get(origin.url("https", "/plain", "localhost"));
    ASSERT_FALSE(r.has_value());
    if (row.log_line.empty()) {
      EXPECT_TRUE(r.error().is_request()) << r.error().debug();
      EXPECT_TRUE(capture.messages("libquillmar::zebs_http::http_client").empty());
    } else {
      EXPECT_EQ(capture.messages("libquillmar::zebs_http::http_client"), std::vector<std::string>{row.log_line});
      EXPECT_EQ(r.error().kind, HttpErrorKind::Builder);
    }
  }
  EXPECT_TRUE(origin.requests().empty());
}

// dante checks SOCKS5 credentials against the system password database: the
// proxy runs in a private mount namespace whose passwd and shadow hold a
// throw-away user, so the host's files stay untouched.
TEST_F(ProxyTest, Socks5WithCredentials) {
  if (!ProxyPeers::can_run_dante_with_user()) {
    QM_SKIP_WITHOUT_PRIVILEGE("needs dante-server, unshare and a mount namespace");
  }
  HttpPeer origin(world.pem("good"), world.key("good"));
  const int port = proxies.start_dante_with_user("quillsocks", "sock-pw");
  ASSERT_NE(port, 0) << proxies.log("danted");

  struct Row {
    std::string user, password;
    bool ok;
  };
  const Row rows[] = {{"quillsocks", "sock-pw", true}, {"quillsocks", "not-it", false}, {"", "", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user + "/" + row.password);
    world.socks =
        zeb_common::config::Socks5Server{"socks5://127.0.0.1:" + std::to_string(port), row.user, row.password};
    auto r = get(origin.url("https", "/plain", "localhost"));
    EXPECT_EQ(r.has_value(), row.ok) << (r ? "" : r.error().debug());
    if (!r) {
      EXPECT_TRUE(r.error().is_request());
      EXPECT_EQ(r.error().debug().find("not-it"), std::string::npos);
    }
  }
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(test_support::read_file("/etc/passwd").find("quillsocks"), std::string::npos);
}
