// The writer and the reader of rendezvous envelopes against byte tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "tests/libs/zeb_common/src/protos/hex.hpp"

using namespace zeb_common::protos;
using protos_test::bytes_of;
using protos_test::hex;
using protos_test::unhex;

namespace {

std::string written(const RendezvousEnvelope& e) { return hex(write_rendezvous_envelope(e)); }

template <class M>
RendezvousEnvelope envelope_of(M message) {
  RendezvousEnvelope e;
  e.payload = std::move(message);
  return e;
}

UnknownFields unknown(std::function<void(UnknownFields&)> fill) {
  UnknownFields u;
  fill(u);
  return u;
}

}  // namespace

TEST(RendezvousWrite, Table) {
  struct Row {
    const char* name;
    RendezvousEnvelope envelope;
    const char* bytes;
  };
  EnvelopeMessage8 m8;
  m8.field12 = "z";
  m8.field1 = "a";
  m8.field9 = 2;
  m8.field8 = true;
  m8.field2 = 0;  // default: skipped
  EnvelopeMessage9 m9;
  m9.field8 = OptionalInt64{.value = -1};
  EnvelopeMessage19 m19;
  m19.field1 = {1};
  m19.field12 = "y";
  m19.field4_or_5 = Bytes{};
  EnvelopeMessage11 m11_bool;
  m11_bool.field5_or_6 = false;
  m11_bool.field1 = {7};
  NatTestRequest with_unknown{.serial = 1, .unknown_fields = unknown([](auto& u) { u.add_varint(9, 5); })};
  RendezvousEnvelope outer_unknown = envelope_of(with_unknown);
  outer_unknown.unknown_fields.add_fixed32(3, 1);
  RendezvousEnvelope only_unknown;
  only_unknown.unknown_fields.add_length_delimited(1, bytes_of("ab"));

  const Row rows[] = {
      {"empty envelope", {}, ""},
      {"payload with a value", envelope_of(NatTestRequest{.serial = 3}), "a2 01 02 08 03"},
      {"payload with an empty body", envelope_of(NatTestRequest{.serial = 0}), "a2 01 00"},
      {"negative int32 takes ten bytes", envelope_of(TunneledHttpResponse{.status = -1}),
       "e2 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"int32 minimum", envelope_of(NatTestRequest{.serial = INT32_MIN}), "a2 01 0b 08 80 80 80 80 f8 ff ff ff ff 01"},
      {"uint32 maximum takes five bytes", envelope_of(KeyExchangeMessage{.version = 0xffffffffu}),
       "ca 01 06 10 ff ff ff ff 0f"},
      {"negative int64 in a nested message", envelope_of(m9), "4a 0d 42 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"oneof member after field 12, written with its default",
       envelope_of(EnvelopeMessage11{.field5_or_6 = 0, .field12 = "x"}), "5a 05 62 01 78 28 00"},
      {"oneof bool false is written", envelope_of(m11_bool), "5a 05 0a 01 07 30 00"},
      {"oneof empty bytes after field 12", envelope_of(m19), "9a 01 08 0a 01 01 62 01 79 2a 00"},
      {"nested message present with an empty inner text", envelope_of(EnvelopeMessage12{.field5 = OptionalString{}}),
       "62 02 2a 00"},
      {"nested message present and empty", envelope_of(NatTestResponse{.config_update = ServerConfigUpdate{}}),
       "aa 01 02 12 00"},
      {"empty texts of a repeated field are kept", envelope_of(ServerConfigUpdate{.rendezvous_servers = {"", "a"}}),
       "72 05 12 00 12 01 61"},
      {"fields by number, defaults skipped, bool as 1", envelope_of(m8), "42 0a 0a 01 61 40 01 48 02 62 01 7a"},
      {"repeated bytes and messages in order", envelope_of(KeyExchangeMessage{.keys = {{1, 2}, {}}, .version = 1}),
       "ca 01 08 0a 02 01 02 0a 00 10 01"},
      {"every field of a tunnelled request",
       envelope_of(
           TunneledHttpRequest{.method = "GET", .path = "/p?q", .headers = {{.name = "n", .value = "v"}}, .body = {9}}),
       "da 01 16 0a 03 47 45 54 12 04 2f 70 3f 71 1a 06 0a 01 6e 12 01 76 22 01 09"},
      {"every field of a tunnelled response",
       envelope_of(
           TunneledHttpResponse{.status = 200, .headers = {{.name = "n", .value = "v"}}, .body = {9}, .error = "e"}),
       "e2 01 11 08 c8 01 12 06 0a 01 6e 12 01 76 1a 01 09 22 01 65"},
      {"every field of a key exchange message",
       envelope_of(KeyExchangeMessage{.keys = {{1}}, .version = 2, .signed_params = {3, 4}}),
       "ca 01 09 0a 01 01 10 02 1a 02 03 04"},
      {"a nested text with presence", envelope_of(EnvelopeMessage12{.field5 = OptionalString{.value = "s"}}),
       "62 05 2a 03 0a 01 73"},
      {"headers in order",
       envelope_of(TunneledHttpRequest{.method = "POST", .headers = {{.name = "a", .value = "1"}, {.name = "b"}}}),
       "da 01 13 0a 04 50 4f 53 54 1a 06 0a 01 61 12 01 31 1a 03 0a 01 62"},
      {"unknown fields after the known ones, each message its own", outer_unknown,
       "a2 01 04 08 01 48 05 1d 01 00 00 00"},
      {"unknown fields alone", only_unknown, "0a 02 61 62"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(written(row.envelope), row.bytes);
    // And they read back as the same envelope.
    auto back = parse_rendezvous_envelope(unhex(row.bytes));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(*back == row.envelope);
  }
}

TEST(RendezvousParse, AcceptedInputs) {
  struct Row {
    const char* name;
    const char* input;
    RendezvousEnvelope expect;
    const char* rewritten;  // the writer's form of what was read
  };
  EnvelopeMessage7 bool_two;
  bool_two.field2 = true;
  NatTestResponse twice_nested{.config_update = ServerConfigUpdate{.serial = 2}};

  const Row rows[] = {
      {"zero bytes", "", {}, ""},
      {"the later payload wins, whichever field", "a2 01 02 08 03 aa 01 02 08 07",
       envelope_of(NatTestResponse{.port = 7}), "aa 01 02 08 07"},
      {"a payload read again starts empty", "aa 01 06 08 05 12 02 08 01 aa 01 02 08 07",
       envelope_of(NatTestResponse{.port = 7}), "aa 01 02 08 07"},
      {"a nested message read again is replaced, not merged", "aa 01 0a 12 04 12 02 61 61 12 02 08 02",
       envelope_of(twice_nested), "aa 01 04 12 02 08 02"},
      {"a repeated field appends", "72 06 12 01 61 12 01 62",
       envelope_of(ServerConfigUpdate{.rendezvous_servers = {"a", "b"}}), "72 06 12 01 61 12 01 62"},
      {"an inner oneof member replaces the other", "5a 04 28 05 30 01",
       envelope_of(EnvelopeMessage11{.field5_or_6 = true}), "5a 02 30 01"},
      {"a singular field read again takes the later value", "a2 01 04 08 01 08 02",
       envelope_of(NatTestRequest{.serial = 2}), "a2 01 02 08 02"},
      {"a bool of 2 is true", "3a 02 10 02", envelope_of(bool_two), "3a 02 10 01"},
      {"negative int32 of ten bytes", "e2 01 0b 08 ff ff ff ff ff ff ff ff ff 01",
       envelope_of(TunneledHttpResponse{.status = -1}), "e2 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"int32 maximum", "a2 01 06 08 ff ff ff ff 07", envelope_of(NatTestRequest{.serial = INT32_MAX}),
       "a2 01 06 08 ff ff ff ff 07"},
      {"uint32 maximum", "ca 01 06 10 ff ff ff ff 0f", envelope_of(KeyExchangeMessage{.version = 0xffffffffu}),
       "ca 01 06 10 ff ff ff ff 0f"},
      {"longer varints than needed", "a2 81 80 00 83 00 08 83 00", envelope_of(NatTestRequest{.serial = 3}),
       "a2 01 02 08 03"},
      {"UTF-8 of two, three and four bytes", "72 0b 12 09 c3 a9 e2 82 ac f0 9f 98 80",
       envelope_of(ServerConfigUpdate{.rendezvous_servers = {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}}),
       "72 0b 12 09 c3 a9 e2 82 ac f0 9f 98 80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_rendezvous_envelope(unhex(row.input));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(*got == row.expect) << written(*got);
    EXPECT_EQ(written(*got), row.rewritten);
  }
}

TEST(RendezvousParse, UnknownFieldsAreKeptInOrderPerMessage) {
  struct Row {
    const char* name;
    const char* input;
    std::uint32_t payload_field;
    std::vector<std::pair<std::uint32_t, WireType>> envelope_unknown;
    std::vector<std::pair<std::uint32_t, WireType>> payload_unknown;
    const char* rewritten;
  };
  const Row rows[] = {
      {"a payload field with wire type 0 sets no payload", "a8 01 05", 0, {{21, WireType::Varint}}, {}, "a8 01 05"},
      {"fields 1 to 5 of the envelope",
       "08 01 15 01 02 03 04",
       0,
       {{1, WireType::Varint}, {2, WireType::Fixed32}},
       {},
       "08 01 15 01 02 03 04"},
      {"all four kept kinds, in arrival order, after the known field",
       "a2 01 15 18 01 11 01 02 03 04 05 06 07 08 08 03 2a 01 7a 35 09 00 00 00",
       20,
       {},
       {{3, WireType::Varint}, {2, WireType::Fixed64}, {5, WireType::LengthDelimited}, {6, WireType::Fixed32}},
       "a2 01 15 08 03 18 01 11 01 02 03 04 05 06 07 08 2a 01 7a 35 09 00 00 00"},
      {"a known field with another wire type",
       "a2 01 03 0a 01 00",
       20,
       {},
       {{1, WireType::LengthDelimited}},
       "a2 01 03 0a 01 00"},
      {"unknown varints are written back in their shortest form",
       "a2 01 03 18 81 00",
       20,
       {},
       {{3, WireType::Varint}},
       "a2 01 02 18 01"},
      {"groups are skipped with all they hold", "1b 08 01 0b 10 02 0c 1c a2 01 02 23 24", 20, {}, {}, "a2 01 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_rendezvous_envelope(unhex(row.input));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->payload_field(), row.payload_field);
    auto kinds = [](const UnknownFields& u) {
      std::vector<std::pair<std::uint32_t, WireType>> out;
      for (UnknownField f : u) out.emplace_back(f.number, f.wire_type);
      return out;
    };
    EXPECT_EQ(kinds(got->unknown_fields), row.envelope_unknown);
    if (const auto* req = got->get_if<NatTestRequest>()) {
      EXPECT_EQ(kinds(req->unknown_fields), row.payload_unknown);
    }
    EXPECT_EQ(written(*got), row.rewritten);
  }

  // The values themselves.
  auto got =
      parse_rendezvous_envelope(unhex("a2 01 15 18 01 11 01 02 03 04 05 06 07 08 08 03 2a 01 7a 35 09 00 00 00"));
  ASSERT_TRUE(got.has_value());
  std::vector<UnknownField> f(got->get_if<NatTestRequest>()->unknown_fields.begin(),
                              got->get_if<NatTestRequest>()->unknown_fields.end());
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].value, 1u);
  EXPECT_EQ(f[1].value, 0x0807060504030201u);
  EXPECT_EQ(hex(f[2].bytes), "7a");
  EXPECT_EQ(f[3].value, 9u);
}

TEST(RendezvousParse, RefusedInputs) {
  struct Row {
    const char* name;
    std::string input;
    const char* reason;
  };
  const Row rows[] = {
      {"input ends inside a tag", "a2", "unexpected end of input"},
      {"input ends inside a value", "08", "unexpected end of input (field 1 of RendezvousEnvelope)"},
      {"input ends inside a length", "a2 01", "unexpected end of input (field 20 of RendezvousEnvelope)"},
      {"payload length past the input", "a2 01 05 08",
       "length past the end of its message (field 20 of RendezvousEnvelope)"},
      {"nested length past its message, though not past the input", "aa 01 03 12 05 08 01 08 01 08",
       "length past the end of its message (field 2 of NatTestResponse)"},
      {"a huge length fails before anything is allocated", "da 01 ff ff ff ff 0f",
       "length past the end of its message (field 27 of RendezvousEnvelope)"},
      {"a length of 2^32", "72 06 12 80 80 80 80 10", "length of 2^32 or more (field 2 of ServerConfigUpdate)"},
      {"varint of eleven bytes", "08 ff ff ff ff ff ff ff ff ff ff 01", "varint longer than 64 bits"},
      {"tenth varint byte above 1", "08 ff ff ff ff ff ff ff ff ff 02", "varint longer than 64 bits"},
      {"tag of 2^32", "80 80 80 80 10 00", "tag of 2^32 or more"},
      {"field number 0", "00 00", "field number 0"},
      {"field number 0 in a payload", "a2 01 02 02 00", "field number 0 (in NatTestRequest)"},
      {"wire type 6", "0e", "invalid wire type 6"},
      {"wire type 7", "a2 01 01 0f", "invalid wire type 7 (field 1 of NatTestRequest)"},
      {"end of group without its group", "0c", "end-group tag without its group"},
      {"end of group for another field", "0b 14", "end-group tag without its group"},
      {"group not closed in its message", "a2 01 03 0b 08 01", "group not closed before the end of its message"},
      {"int32 of five bytes FF FF FF FF 0F", "a2 01 06 08 ff ff ff ff 0f",
       "int32 value out of range (field 1 of NatTestRequest)"},
      {"int32 of 2^31", "a2 01 06 08 80 80 80 80 08", "int32 value out of range"},
      {"uint32 of 2^32", "ca 01 06 10 80 80 80 80 10", "uint32 value out of range (field 2 of KeyExchangeMessage)"},
      {"a string of the byte FF", "e2 01 03 22 01 ff", "string is not valid UTF-8 (field 4 of TunneledHttpResponse)"},
      {"an overlong form", "da 01 04 12 02 c0 80", "string is not valid UTF-8 (field 2 of TunneledHttpRequest)"},
      {"a surrogate", "da 01 05 12 03 ed a0 80", "string is not valid UTF-8"},
      {"a sequence cut short", "da 01 04 12 02 e2 82", "string is not valid UTF-8"},
      {"a header name that is not UTF-8", "da 01 05 1a 03 0a 01 80",
       "string is not valid UTF-8 (field 1 of HttpHeaderPair)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_rendezvous_envelope(unhex(row.input));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, zeb_common::IoErrorKind::InvalidData);
    EXPECT_NE(got.error().message.find(row.reason), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.rfind("invalid rendezvous message: ", 0), 0u) << got.error().message;
  }
}

TEST(RendezvousParse, HundredOpenLevelsAtMost) {
  auto groups = [](std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += "0b ";
    for (std::size_t i = 0; i < levels; ++i) s += "0c ";
    return s;
  };
  // At the top, 100 nested groups may be open.
  EXPECT_TRUE(parse_rendezvous_envelope(unhex(groups(100))).has_value());
  auto deep = parse_rendezvous_envelope(unhex(groups(101)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message.find("more than 100 nested levels"), std::string::npos);

  // Inside a payload the payload itself is one of them.
  auto in_payload = [&](std::size_t levels) {
    const auto body = unhex(groups(levels));
    std::vector<std::uint8_t> frame = {0xa2, 0x01};
    frame.push_back(static_cast<std::uint8_t>(0x80 | (body.size() & 0x7f)));
    frame.push_back(static_cast<std::uint8_t>(body.size() >> 7));
    frame.insert(frame.end(), body.begin(), body.end());
    return parse_rendezvous_envelope(frame);
  };
  EXPECT_TRUE(in_payload(99).has_value());
  EXPECT_FALSE(in_payload(100).has_value());
}

TEST(RendezvousEnvelope, TypedAccess) {
  RendezvousEnvelope e;
  EXPECT_FALSE(e.has_payload());
  EXPECT_EQ(e.payload_field(), 0u);
  e.payload = TunneledHttpResponse{.status = 200, .body = {'{', '}'}};
  EXPECT_EQ(e.payload_field(), 28u);
  EXPECT_EQ(e.get_if<NatTestResponse>(), nullptr);
  ASSERT_NE(e.get_if<TunneledHttpResponse>(), nullptr);
  EXPECT_EQ(e.get_if<TunneledHttpResponse>()->status, 200);
  static_assert(payload_field_of<TunneledHttpRequest>() == 27 && payload_field_of<NatTestResponse>() == 21);

  // Every payload type sits at its own field: an empty payload of each
  // writes as its two-byte tag (one byte below 16) and a zero length.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       RendezvousEnvelope one;
       one.payload.emplace<I + 1>();
       const std::uint32_t field = static_cast<std::uint32_t>(I) + 6;
       std::vector<std::uint8_t> expect;
       const std::uint32_t tag = field * 8 + 2;
       if (tag < 0x80) {
         expect = {static_cast<std::uint8_t>(tag), 0};
       } else {
         expect = {static_cast<std::uint8_t>(tag | 0x80), static_cast<std::uint8_t>(tag >> 7), 0};
       }
       EXPECT_EQ(write_rendezvous_envelope(one), expect) << field;
       EXPECT_EQ(one.payload_field(), field);
     }()),
     ...);
  }
  (std::make_index_sequence<24>{});
}
