// The proxy code's texts without a network: target parsing, the CONNECT
// request, the reply reader fed in pieces, bracket-aware host splitting and
// the hiding of user information.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "libs/zeb_common/src/proxy/connect_reply.hpp"
#include "libs/zeb_common/src/proxy/proxy.hpp"

using namespace zeb_common::proxy;

namespace {

std::string target_text(const std::expected<ProxyTarget, ProxyError>& t) {
  if (!t) return "error: " + t.error().message();
  const auto [host, port] = target_host_port(*t);
  return (std::holds_alternative<ProxyTarget::Ip>(t->value) ? "ip " : "domain ") + host + " " + std::to_string(port);
}

// The reader's verdict on `reply` fed in pieces of `piece` bytes: "ok +N"
// (N bytes behind the head), "more", or the error's message.
std::string read_reply(const std::string& reply, std::size_t piece) {
  ConnectReplyReader reader;
  std::size_t fed = 0;
  while (fed < reply.size()) {
    const std::size_t n = std::min(piece, reply.size() - fed);
    const auto* at = reinterpret_cast<const std::uint8_t*>(reply.data()) + fed;
    auto got = reader.feed(std::span(at, n));
    if (!got) return got.error().message();
    if (*got) {
      auto checked = check_connect_reply(reader.reply());
      if (!checked) return checked.error().message();
      return "ok +" + std::to_string(reply.size() - fed - **got);
    }
    fed += n;
  }
  return "more";
}

std::string head_of(std::size_t total) {
  // "HTTP/1.1 200 OK\r\n" + "X: aaaa...\r\n" + "\r\n", `total` bytes in all.
  const std::string start = "HTTP/1.1 200 OK\r\n";
  const std::size_t filler = total - start.size() - 2 - 5;
  return start + "X: " + std::string(filler, 'a') + "\r\n\r\n";
}

}  // namespace

TEST(ProxyTarget, Parsing) {
  const std::pair<std::string, std::string> rows[] = {
      {"192.0.2.1:21116", "ip 192.0.2.1 21116"},
      {"[2001:db8::1]:443", "ip [2001:db8::1] 443"},
      {"rs.example.net:21116", "domain rs.example.net 21116"},
      {"my_host-1.example:1", "domain my_host-1.example 1"},
      {"999.1.1.1:80", "domain 999.1.1.1 80"},  // not an address: a name of allowed bytes
      {std::string(255, 'a') + ":80", "domain " + std::string(255, 'a') + " 80"},
      {"2001:db8::1:443", "error: Target parse error: Target address is invalid: invalid address format"},
      {"rs.example.net", "error: Target parse error: Target address is invalid: invalid address format"},
      {"rs.example.net:65536", "error: Target parse error: Target address is invalid: invalid address format"},
      {"rs.example.net:+80", "error: Target parse error: Target address is invalid: invalid address format"},
      {"rs.example.net:", "error: Target parse error: Target address is invalid: invalid address format"},
      {std::string(256, 'a') + ":80", "error: Target parse error: Target address is invalid: overlong domain"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(target_text(parse_proxy_target(text)), want) << text;
}

// Host names from servers reach request lines and headers: every byte
// outside letters, digits, ".", "-" and "_" is refused.
TEST(ProxyTarget, HostileNamesAreRefused) {
  const std::string rows[] = {
      "evil\r\nX-Injected: 1:443",
      "evil\n:443",
      "a b:443",
      ":443",
      "a\t:443",
      "a/b:443",
      "a@b:443",
      "[::1:443",
      "é.example:443",
      std::string("a\0b", 3) + ":443",
      "a%0d:443",
  };
  for (const auto& text : rows) {
    auto t = parse_proxy_target(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().kind, ProxyError::Kind::TargetParseError);
    EXPECT_EQ(t.error().message(), "Target parse error: Target address is invalid: invalid address format") << text;
  }
}

TEST(ProxyConnectRequest, Lines) {
  ProxyScheme scheme;
  EXPECT_EQ(proxy_connect_request(scheme, "rs.example.net", 21116),
            "CONNECT rs.example.net:21116 HTTP/1.1\r\nHost: rs.example.net:21116\r\n\r\n");
  auto v6 = parse_proxy_target("[2001:db8::1]:443");
  ASSERT_TRUE(v6.has_value());
  const auto [host, port] = target_host_port(*v6);
  EXPECT_EQ(proxy_connect_request(scheme, host, port),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
  proxy_auth_new(scheme, "quill", "pa:ss");
  const std::string with = proxy_connect_request(scheme, "h", 1);
  EXPECT_EQ(with, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic cXVpbGw6cGE6c3M=\r\n\r\n");
}

TEST(ConnectReply, ReaderAndParser) {
  struct Row {
    std::string reply;
    std::string want;
  };
  std::string seventeen = "HTTP/1.1 200 OK\r\n", sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "H" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 17; ++i) seventeen += "H" + std::to_string(i) + ": v\r\n";
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "ok +0"},
      {"HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n", "ok +0"},
      {"HTTP/1.0 200 Whatever\r\n\r\n", "ok +0"},
      {"HTTP/1.1 200\r\n\r\n", "ok +0"},  // no reason phrase, no space before it
      {"HTTP/1.1 200 \r\n\r\n", "ok +0"},
      {"HTTP/1.0 200\r\nProxy-agent: x\r\n\r\n", "ok +0"},
      {"HTTP/1.1 407\r\n\r\n", "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1  200\r\n\r\n", "HTTP parse error: bad status"},
      {"HTTP/1.1 2000\r\n\r\n", "HTTP parse error: bad status"},
      {"HTTP/1.1 200 OK\r\n\r\n\x05\x06", "ok +2"},  // the tunnel's first bytes
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 200 OK\n\n", "more"},  // bare line feeds never end the head
      {sixteen + "\r\n", "ok +0"},
      {seventeen + "\r\n", "HTTP parse error: too many headers"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP parse error: bad version"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP parse error: bad status"},
      {"\r\n\r\n", "No HTTP code was found in the response"},
      {"HTTP/1.1 200 OK\r\nX: \xff\xfe\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
      {head_of(4096), "ok +0"},
      {head_of(4097), "The maximum response header length is exceeded: 4097"},
      {"HTTP/1.1 200 OK\r\n" + std::string(5000, 'x'), "The maximum response header length is exceeded: 4097"},
  };
  for (const auto& row : rows) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
      SCOPED_TRACE(row.reply.substr(0, 60) + " in pieces of " + std::to_string(piece));
      const std::string got = read_reply(row.reply, piece);
      // Reading stops once the limit is passed, wherever the piece ends.
      if (row.want.starts_with("The maximum response header length")) {
        EXPECT_TRUE(got.starts_with("The maximum response header length is exceeded: ")) << got;
      } else {
        EXPECT_EQ(got, row.want);
      }
    }
  }
  // The empty line itself may bring the head over the limit.
  std::string edge = head_of(4096);
  edge.insert(edge.size() - 4, "a");
  EXPECT_EQ(read_reply(edge, 8192), "The maximum response header length is exceeded: 4097");
}

TEST(ProxyHostPort, BracketAwareSplitAndNames) {
  using HP = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(split_proxy_host_port("[2001:db8::1]:3128", 80), (HP{"2001:db8::1", 3128}));
  EXPECT_EQ(split_proxy_host_port("[2001:db8::1]", 443), (HP{"2001:db8::1", 443}));
  EXPECT_EQ(split_proxy_host_port("proxy.example.net:+8080", 80), (HP{"proxy.example.net", 8080}));
  EXPECT_EQ(split_proxy_host_port("proxy.example.net:x", 80), (HP{"proxy.example.net", 80}));
  EXPECT_EQ(split_proxy_host_port("proxy.example.net", 80), (HP{"proxy.example.net", 80}));

  auto v6 = parse_proxy_url("http://[::1]:3128", 0);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->scheme.host, "[::1]:3128");  // the wire form is unchanged
  auto address = resolve_proxy_address(*v6);
  ASSERT_TRUE(address.has_value()) << address.error().message();
  EXPECT_EQ(address->address().to_string(), "::1");
  EXPECT_EQ(address->port(), 3128);
  auto https = parse_proxy_url("https://[::1]", 0);
  ASSERT_TRUE(https.has_value());
  EXPECT_EQ(proxy_target_address(https->scheme), "[::1]:443");
  EXPECT_EQ(proxy_tls_server_name(https->scheme), "::1");
  auto named = parse_proxy_url("https://Proxy.Example.NET:8443", 0);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(proxy_tls_server_name(named->scheme), "proxy.example.net");
  auto local = lookup_host_port("127.0.0.1:8080", 80);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->port(), 8080);
}

TEST(ProxyTexts, UserInformationIsNeverShown) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://quill:s3cret@proxy.example.net:3128", "http://***@proxy.example.net:3128"},
      {"quill:s3cret@proxy.example.net:3128", "***@proxy.example.net:3128"},
      {"socks5://a@b:c@[::1]:1080", "socks5://***@[::1]:1080"},
      {"http://proxy.example.net:3128", "http://proxy.example.net:3128"},
      {"wss://srv/ws/id", "wss://srv/ws/id"},
  };
  for (const auto& [text, shown] : rows) EXPECT_EQ(redact_user_info(text), shown);
  // A setting without a host is echoed in the error, without its password.
  auto bad = parse_proxy_url("quill:s3cret@proxy.example.net:3128", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "The url is error: ***@proxy.example.net:3128");
}
