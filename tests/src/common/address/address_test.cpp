#include "src/common/address/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace libquillmar::common {
namespace {

struct OffsetCase {
  std::string address;
  int delta;
  std::string expected;
};

TEST(OffsetPort, MovesOnlyAWellFormedPort) {
  const OffsetCase cases[] = {
      {"rs.example.net:21116", -1, "rs.example.net:21115"},
      {"192.0.2.10:21116", -1, "192.0.2.10:21115"},
      {"[2001:db8::1]:21116", -1, "[2001:db8::1]:21115"},
      {"api.example.net:21116", -2, "api.example.net:21114"},
      {"2001:db8::1", -1, "2001:db8::1"},        // bare literal: no port to move
      {"rs.example.net", -1, "rs.example.net"},  // no port
      {"a:b:21116", -1, "a:b:21116"},            // three parts
      {"host:0", -1, "host:0"},
      {"host:-5", -1, "host:-5"},
      {"host:port", -1, "host:port"},
      {"host:", -1, "host:"},
      {"host:+21116", -1, "host:21115"},
      {"host:+-3", -1, "host:+-3"},
      {"host:1", -1, "host:0"},
      {"host:2147483647", 1, "host:2147483648"},   // no overflow
      {"host:2147483648", -1, "host:2147483648"},  // beyond 32 bits: not a port
      {"host: 80", -1, "host: 80"},
      {"cafe:80", -1, "cafe:80"},        // all hex digits: read as a bare literal
      {"cafe:12345", -1, "cafe:12344"},  // five digits: no longer a literal
      {"[2001:db8::1]", -1, "[2001:db8::1]"},
      {"[2001:db8::1]:0", -1, "[2001:db8::1]:0"},
      {"[2001:db8::1]:+7", -1, "[2001:db8::1]:+7"},  // the pattern takes digits only
      {"[::1]:21116", -1, "[::1]:21116"},            // no match, then more than two parts
      {"", -1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(offset_port(c.address, c.delta), c.expected) << c.address << " " << c.delta;
}

struct PortCase {
  std::string server;
  std::string expected;
};

TEST(WithDefaultPort, AddsThePortOnlyWhereNoneIs) {
  const PortCase cases[] = {
      {"192.0.2.10", "192.0.2.10:21116"},
      {"192.0.2.10:21117", "192.0.2.10:21117"},
      {"rs.example.net", "rs.example.net:21116"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"[2001:db8::1]:21116", "[2001:db8::1]:21116"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"::1", "::1"},
      {"cafe:80", "[cafe:80]:21116"},
      {"", ":21116"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_port(c.server), c.expected) << c.server;
  EXPECT_EQ(RENDEZVOUS_PORT, 21116);
  EXPECT_EQ(CONNECT_TIMEOUT_MS, 18000u);
}

// Texts long enough to overflow the stack of a backtracking matcher.
TEST(AddressTexts, LongServerTextsAreMatchedWithoutRecursion) {
  std::string groups;
  for (int i = 0; i < 200000; ++i) groups += "ab:";
  const std::string bare = groups + "cd";
  EXPECT_TRUE(is_ipv6_literal_text(bare));
  EXPECT_EQ(with_default_port(bare), "[" + bare + "]:21116");
  EXPECT_EQ(offset_port(bare, -1), bare);
  const std::string bracketed = "[" + bare + "]:21116";
  EXPECT_EQ(offset_port(bracketed, -1), "[" + bare + "]:21115");
  EXPECT_EQ(with_default_port(bracketed), bracketed);
  const std::string broken = bare + "::::";
  EXPECT_FALSE(is_ipv6_literal_text(broken));
  EXPECT_EQ(with_default_port(broken), broken);
  EXPECT_EQ(offset_port(broken, -1), broken);
}

}  // namespace
}  // namespace libquillmar::common
