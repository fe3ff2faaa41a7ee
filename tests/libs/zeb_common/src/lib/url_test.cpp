#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libs/zeb_common/src/lib/url.hpp"

namespace {

namespace url = zeb_common::url;

struct Row {
  std::string text;
  std::string error;  // expected failure; empty: parses
  std::string scheme;
  std::string username;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::uint16_t> port;
  bool authority = false;
  std::string path;
  bool opaque = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Forms of the proxy setting first, then ICE server URLs.
const Row ROWS[] = {
    {"http://Proxy.Example.NET:3128", "", "http", "", {}, "proxy.example.net", 3128, true},
    {"http://proxy.example.net:80", "", "http", "", {}, "proxy.example.net", {}, true},  // default port dropped
    {"https://u:p@[::1]:8443/", "", "https", "u", "p", "[::1]", 8443, true, "/"},
    {"http://user@proxy.example.net", "", "http", "user", {}, "proxy.example.net", {}, true},
    {"http://a%40b:p%3Aq@h", "", "http", "a%40b", "p%3Aq", "h", {}, true},  // as written
    {"socks5://127.0.0.1", "", "socks5", "", {}, "127.0.0.1", {}, true},
    {"socks5://U:P@Host:1080", "", "socks5", "U", "P", "Host", 1080, true},  // not special: case kept
    {"  HTTP://X/y?z#w \n", "", "http", "", {}, "x", {}, true, "/y", false, "z", "w"},
    {"http:\\\\x\\y", "", "http", "", {}, "x", {}, true, "\\y"},
    {"localhost:1080", "", "localhost", "", {}, "", {}, false, "1080", true},
    {"127.0.0.1:1080", "relative URL without a base"},
    {"1.2.3.4:99999", "relative URL without a base"},
    {"socks5://1.2.3.4:99999", "invalid port number"},
    {"http://h:8a", "invalid port number"},
    {"http://[::1]x", "invalid port number"},
    {"http://", "empty host"},
    {"http://a b", "invalid domain character"},
    // A domain refuses controls and DEL; the host of another scheme keeps them.
    {"http://a\x01"
     "b",
     "invalid domain character"},
    {"http://ab\x1f:8080", "invalid domain character"},
    {"https://a\x7f", "invalid domain character"},
    {"turn://a\x01"
     "b:1",
     "",
     "turn",
     "",
     {},
     "a\x01"
     "b",
     1,
     true},
    {"http://[::1", "invalid IPv6 address"},
    {"http://[::g]", "invalid IPv6 address"},
    {"", "relative URL without a base"},
    {"stun:stun.example.net:3478", "", "stun", "", {}, "", {}, false, "stun.example.net:3478", true},
    {"STUN:Host:1", "", "stun", "", {}, "", {}, false, "Host:1", true},
    {"stun:[::1]:3478?transport=udp", "", "stun", "", {}, "", {}, false, "[::1]:3478", true, "transport=udp"},
    {"stun:host#frag", "", "stun", "", {}, "", {}, false, "host", true, {}, "frag"},
    {"stun:/x", "", "stun", "", {}, "", {}, false, "/x", false},
    {"turn://user:p%40ss@127.0.0.1:3479", "", "turn", "user", "p%40ss", "127.0.0.1", 3479, true},
    {"turns://u:p@[2001:db8::1]?transport=tcp",
     "",
     "turns",
     "u",
     "p",
     "[2001:db8::1]",
     {},
     true,
     "",
     false,
     "transport=tcp"},
    {"turn://u:p@", "", "turn", "u", "p", "", {}, true},  // an authority without a host
    {"turn://u:p@h:99999", "invalid port number"},
    {"stun", "relative URL without a base"},
    {"1stun:x", "relative URL without a base"},
};

TEST(UrlParse, ProxyAndIceForms) {
  for (const auto& row : ROWS) {
    SCOPED_TRACE(row.text);
    const auto parsed = url::parse_url(row.text);
    if (!row.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, sys::ErrorKind::InvalidInput);
      EXPECT_EQ(parsed.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->scheme, row.scheme);
    EXPECT_EQ(parsed->username, row.username);
    EXPECT_EQ(parsed->password, row.password);
    EXPECT_EQ(parsed->host, row.host);
    EXPECT_EQ(parsed->port, row.port);
    EXPECT_EQ(parsed->has_authority, row.authority);
    EXPECT_EQ(parsed->path, row.path);
    EXPECT_EQ(parsed->opaque_path, row.opaque);
    EXPECT_EQ(parsed->query, row.query);
    EXPECT_EQ(parsed->fragment, row.fragment);
  }
}

TEST(UrlParse, PercentDecoding) {
  EXPECT_EQ(url::percent_decode("p%40ss%3a%3A"), "p@ss::");
  EXPECT_EQ(url::percent_decode("%zz%4"), "%zz%4");  // malformed escapes stay
  EXPECT_EQ(url::percent_decode("%FF%00x"), std::string("\xFF\0x", 3));
  EXPECT_EQ(url::special_default_port("wss"), 443);
  EXPECT_EQ(url::special_default_port("stun"), std::nullopt);
}

}  // namespace
