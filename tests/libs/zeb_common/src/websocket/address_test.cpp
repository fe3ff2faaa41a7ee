// The WebSocket address rule and its host/port split, as tables.
#include <gtest/gtest.h>

#include "libs/zeb_common/src/websocket/websocket.hpp"

using namespace zeb_common::websocket;

namespace {

// get() hands out lambdas that hold `this`, so a Settings must outlive the WsSettings made from
// it, and a field changed later is still seen. Keys other than the two named read as "". The
// defaults turn WebSocket on with an https API server.
struct Settings {
  std::string allow = "Y";
  std::string api = "https://api.example.net";
  std::string rendezvous = "rs.example.net:21116";
  WsSettings get() const {
    return WsSettings{[this](std::string_view k) -> std::string {
                        if (k == "allow-websocket") return allow;
                        if (k == "api-server") return api;
                        return "";
                      },
                      [this] { return rendezvous; }};
  }
};

}  // namespace

// IP addresses keep "ws" and get a new port, while names lose their port and get a path. 21116
// becomes 21118 and 80 becomes 82 by adding 2. 21115 is one below the rendezvous port and is
// treated like it, so it becomes 21118 as well, not 21117.
TEST(ToWebsocketUrl, AddressesWhileWebSocketIsOn) {
  const Settings on;
  const std::pair<const char*, const char*> rows[] = {
      {"192.0.2.7:21116", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21115", "ws://192.0.2.7:21118"},
      {"192.0.2.7:21117", "ws://192.0.2.7:21119"},
      {"192.0.2.7:80", "ws://192.0.2.7:82"},
      {"010.001.002.003:21116", "ws://010.001.002.003:21118"},
      {"[2001:db8::5]:21116", "ws://[2001:db8::5]:21118"},
      {"srv:21116", "wss://srv/ws/id"},
      {"srv:21115", "wss://srv/ws/id"},
      {"srv:21117", "wss://srv/ws/relay"},
      {"srv:80", "wss://srv/ws/relay"},
      // Ports have no upper bound here; the sum is taken in 64 bits and the
      // URL then fails to connect.
      {"192.0.2.7:2147483647", "ws://192.0.2.7:2147483649"},
      {":21117", "wss:///ws/relay"},
      // Left alone: no usable port, a scheme already, empty.
      {"srv", "srv"},
      {"srv:0", "srv:0"},
      {"srv:-5", "srv:-5"},
      {"srv:abc", "srv:abc"},
      {"a:b:c", "a:b:c"},
      {"2001:db8::5", "2001:db8::5"},
      {"ws://a", "ws://a"},
      {"wss://a/x", "wss://a/x"},
      {"", ""},
  };
  for (const auto& [address, url] : rows) EXPECT_EQ(to_websocket_url(address, on.get()), url) << address;
}

TEST(ToWebsocketUrl, OptionsThatDecide) {
  // Only the exact text "Y" switches the rewrite on. With other values the address comes back
  // unchanged.
  for (const char* allow : {"y", "Yes", "", "N"}) {
    Settings s;
    s.allow = allow;
    EXPECT_EQ(to_websocket_url("srv:21116", s.get()), "srv:21116") << allow;
  }
  struct Row {
    const char* api;
    const char* url;
  };
  for (const Row& row :
       {Row{"https://x", "wss://srv/ws/id"}, Row{"HTTPS://x", "ws://srv/ws/id"}, Row{"http://x", "ws://srv/ws/id"},
        Row{"http", "ws://srv/ws/id"}, Row{"https", "wss://srv/ws/id"}, Row{"", "ws://srv/ws/id"}}) {
    Settings s;
    s.api = row.api;
    EXPECT_EQ(to_websocket_url("srv:21116", s.get()), row.url) << row.api;
    EXPECT_EQ(to_websocket_url("192.0.2.1:21116", s.get()), "ws://192.0.2.1:21118") << row.api;
  }
  // The rendezvous port comes from the configured server, 21116 without one.
  Settings custom;
  // With 30000 configured, 30000 and 29999 are the id ports. 29999 on an IP address therefore
  // becomes 30000 + 2 = 30002, and 21116 is now an ordinary port that just gets 2 added.
  custom.rendezvous = "rs.example.net:30000";
  EXPECT_EQ(to_websocket_url("srv:30000", custom.get()), "wss://srv/ws/id");
  EXPECT_EQ(to_websocket_url("srv:29999", custom.get()), "wss://srv/ws/id");
  EXPECT_EQ(to_websocket_url("192.0.2.1:21116", custom.get()), "ws://192.0.2.1:21118");
  EXPECT_EQ(to_websocket_url("192.0.2.1:29999", custom.get()), "ws://192.0.2.1:30002");
  custom.rendezvous = "2001:db8::1";  // no usable port
  EXPECT_EQ(to_websocket_url("srv:21115", custom.get()), "wss://srv/ws/id");
}

TEST(SplitHostPort, Forms) {
  using Split = std::optional<std::pair<std::string, std::int32_t>>;
  // Valid ports run from 1 to 2147483647, the largest 32-bit signed value; one more is refused. An
  // IPv6 host needs brackets, which stay in the host part, and an empty host is accepted.
  const std::pair<const char*, Split> rows[] = {
      {"srv:21116", Split{{"srv", 21116}}},
      {"srv:+80", Split{{"srv", 80}}},
      {":1", Split{{"", 1}}},
      {"[2001:db8::5]:443", Split{{"[2001:db8::5]", 443}}},
      {"2001:db8::5", std::nullopt},
      {"[2001:db8::5]", std::nullopt},
      {"srv", std::nullopt},
      {"srv:0", std::nullopt},
      {"srv:-1", std::nullopt},
      {"srv:1x", std::nullopt},
      {"srv:2147483648", std::nullopt},
      {"a:b:c", std::nullopt},
  };
  for (const auto& [address, want] : rows) EXPECT_EQ(split_host_port(address), want) << address;
  // Leading zeros pass, and each part is limited by its value: 255 matches, 256 does not.
  EXPECT_TRUE(matches_ipv4_address_pattern("007.199.250.255"));
  EXPECT_FALSE(matches_ipv4_address_pattern("256.1.1.1"));
  EXPECT_FALSE(matches_ipv6_address_pattern("::1"));  // texts that begin with "::" do not match
}
