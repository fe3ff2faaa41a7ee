// The Binding request we send and the reading of answers, against messages
// written in the test from the standard.
#include "src/common/probes/stun.hpp"

#include <gtest/gtest.h>

#include "tests/src/common/probes/stun_peer.hpp"

namespace libquillmar::common::stun {
namespace {

using probes_test::address_attribute;
using probes_test::Bytes;
using probes_test::endpoint;
using probes_test::stun_message;

TEST(StunRequest, IsABindingRequestWithOnlyTheSoftwareAttribute) {
  TransactionId id;
  // Twelve different bytes, 0xa0 to 0xab, so a shifted or reordered id would show in the
  // comparison.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  const Bytes expected =
      stun_message(0x0001, Bytes(id.begin(), id.end()), {{0x8022, Bytes(SOFTWARE.begin(), SOFTWARE.end())}});
  EXPECT_EQ(binding_request(id), expected);
  // Twenty is a multiple of four, so the attribute needs no padding and the request is 20 + 4 + 20
  // = 44 bytes.
  EXPECT_EQ(SOFTWARE.size(), 20u);
}

TEST(StunResponse, OnlyOurSuccessAnswerCountsAndXorMappedWins) {
  const Bytes id(12, 0x5c), other_id(12, 0x5d);
  TransactionId ours;
  std::copy(id.begin(), id.end(), ours.begin());
  const auto v6 = endpoint("2001:db8::7", 40000), v6_other = endpoint("2001:db8::8", 1),
             v4 = endpoint("192.0.2.7", 4000);
  const Bytes software{'x', 'y', 'z'};
  // Ignored means the datagram is not taken as an answer to our request at all; Fails means it is
  // our answer but yields an error instead of an address.
  enum Outcome { Address, Ignored, Fails };
  struct Case {
    const char* name;
    Bytes datagram;
    Outcome outcome;
    Endpoint address = {};
  } cases[] = {
      {"xor v6", stun_message(0x0101, id, {address_attribute(v6, true, id)}), Address, v6},
      {"xor v4", stun_message(0x0101, id, {address_attribute(v4, true, id)}), Address, v4},
      {"mapped only", stun_message(0x0101, id, {{0x8022, software}, address_attribute(v6, false, id)}), Address, v6},
      {"both, xor second",
       stun_message(0x0101, id, {address_attribute(v6_other, false, id), address_attribute(v6, true, id)}), Address,
       v6},
      {"another transaction", stun_message(0x0101, other_id, {address_attribute(v6, true, other_id)}), Ignored},
      {"no magic cookie", stun_message(0x0101, id, {address_attribute(v6, false, id)}, 0x01020304), Ignored},
      {"error response", stun_message(0x0111, id, {address_attribute(v6, true, id)}), Ignored},
      {"a request", stun_message(0x0001, id, {}), Ignored},
      {"too short", Bytes(19, 0), Ignored},
      {"no address", stun_message(0x0101, id, {{0x8022, software}}), Fails},
      {"unknown family",
       [&] {
         auto a = address_attribute(v6, true, id);
         // Byte 1 of the value is the address family, which is 1 or 2 in valid messages.
         a.value[1] = 9;
         return stun_message(0x0101, id, {a});
       }(),
       Fails},
      {"short v6 value",
       [&] {
         auto a = address_attribute(v6, true, id);
         // Leaves the four leading bytes and 8 of the 16 address bytes. stun_message then writes
         // length 12, so the message itself stays consistent and just the address is short.
         a.value.resize(12);
         return stun_message(0x0101, id, {a});
       }(),
       Fails},
      {"length beyond the datagram",
       [&] {
         auto m = stun_message(0x0101, id, {address_attribute(v6, true, id)});
         // The header still announces 24 attribute bytes, 4 + 20, while 20 are left.
         m.resize(m.size() - 4);
         return m;
       }(),
       Fails},
      {"attribute beyond the message",
       [&] {
         auto m = stun_message(0x0101, id, {address_attribute(v6, true, id)});
         // Bytes 20 to 23 are the attribute's type and length, so this turns length 20 into 64
         // with just 20 bytes following.
         m[23] = 0x40;  // the attribute's length
         return m;
       }(),
       Fails},
  };
  for (const auto& c : cases) {
    auto reading = read_binding_response(c.datagram, ours);
    if (c.outcome == Ignored) {
      EXPECT_TRUE(std::holds_alternative<NotOurAnswer>(reading)) << c.name;
      continue;
    }
    // The pointer is null when the reading holds NotOurAnswer, so an answer wrongly ignored stops
    // at the assertion below instead of being dereferenced.
    auto* result = std::get_if<sys::Result<Endpoint>>(&reading);
    ASSERT_NE(result, nullptr) << c.name;
    if (c.outcome == Fails) {
      EXPECT_FALSE(result->has_value()) << c.name;
    } else {
      ASSERT_TRUE(result->has_value()) << c.name << ": " << result->error().text();
      // The first star follows the pointer, the second takes the endpoint out of the result.
      EXPECT_EQ(**result, c.address) << c.name;
    }
  }
}

}  // namespace
}  // namespace libquillmar::common::stun
