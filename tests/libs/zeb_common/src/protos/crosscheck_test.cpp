// Our codec against libprotobuf's classes of the same schema, on a seeded mix
// of envelopes in both directions. The two agree byte for byte except where
// our writer's rule differs on purpose: a set inner oneof member goes after
// the message's other fields (libprotobuf puts it in number order).
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <random>
#include <string>

#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/protos/schema.hpp"
#include "rendezvous_check.pb.h"
#include "tests/libs/zeb_common/src/protos/hex.hpp"
#include "tests/libs/zeb_common/src/protos/writer_rules.hpp"

namespace pb = google::protobuf;
namespace rc = rendezvous_check;
using namespace zeb_common::protos;
using protos_test::hex;
using protos_test::oneof_order_differs;

namespace {

using Rng = std::mt19937_64;

bool chance(Rng& rng, int percent) { return static_cast<int>(rng() % 100) < percent; }

std::string random_utf8(Rng& rng) {
  std::string s;
  const std::size_t n = rng() % 12;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t cp;
    switch (rng() % 4) {
      case 0: cp = 0x80 + rng() % (0x800 - 0x80); break;
      case 1:
        cp = 0x800 + rng() % (0x10000 - 0x800);
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
        break;
      case 2: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
      default: cp = rng() % 0x80; break;
    }
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return s;
}

std::string random_bytes(Rng& rng) {
  std::string s(rng() % 10, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::uint64_t random_varint(Rng& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return rng() % 300;
    case 2: return rng();
    default: return rng() >> (rng() % 64);
  }
}

// ---- Random envelopes of ours, filled through our schema tables ------------

struct OurFiller {
  Rng& rng;
  int depth = 0;

  void value(std::int32_t& v) { v = static_cast<std::int32_t>(random_varint(rng)); }
  void value(std::uint32_t& v) { v = static_cast<std::uint32_t>(random_varint(rng)); }
  void value(std::int64_t& v) { v = static_cast<std::int64_t>(random_varint(rng)); }
  void value(bool& v) { v = chance(rng, 50); }
  void value(std::string& v) { v = random_utf8(rng); }
  void value(Bytes& v) {
    const std::string b = random_bytes(rng);
    v.assign(b.begin(), b.end());
  }
  template <wire::MessageType M>
  void value(M& m) {
    ++depth;
    fill(m);
    --depth;
  }

  template <class T, std::uint32_t N, auto Member>
  void entry(T& msg, wire::Field<N, Member>) {
    using V = wire::member_t<Member>;
    auto& slot = msg.*Member;
    if constexpr (wire::RepeatedOf<V>::value) {
      const std::size_t n = depth > 2 ? 0 : rng() % 4;
      for (std::size_t i = 0; i < n; ++i) value(slot.emplace_back());
    } else if constexpr (wire::NestedOf<V>::value) {
      if (depth <= 2 && chance(rng, 50)) value(slot.emplace());
    } else if (chance(rng, 60)) {
      value(slot);
    }
  }

  template <class T, auto Member, std::uint32_t... Numbers>
  void entry(T& msg, wire::Oneof<Member, Numbers...>) {
    auto& slot = msg.*Member;
    const std::size_t pick = rng() % (sizeof...(Numbers) + 1);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((pick == I + 1 ? (value(slot.template emplace<I + 1>()), 0) : 0), ...);
    }
    (std::make_index_sequence<sizeof...(Numbers)>{});
  }

  // Numbers above every field of the schema are unknown to both sides.
  void unknown(UnknownFields& u) {
    if (!chance(rng, 25)) return;
    const std::size_t n = 1 + rng() % 3;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t number = 100 + static_cast<std::uint32_t>(rng() % 50);
      switch (rng() % 4) {
        case 0: u.add_varint(number, random_varint(rng)); break;
        case 1: u.add_fixed64(number, rng()); break;
        case 2: u.add_fixed32(number, static_cast<std::uint32_t>(rng())); break;
        default: {
          const std::string b = random_bytes(rng);
          u.add_length_delimited(number, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
        }
      }
    }
  }

  template <class T>
  void fill(T& msg) {
    [&]<class... E>(wire::FieldList<E...>) { (entry(msg, E{}), ...); }(typename wire::Schema<T>::fields{});
    unknown(msg.unknown_fields);
  }
};

// ---- Random envelopes of libprotobuf's, filled through its reflection -------

void fill_pb(pb::Message& m, Rng& rng, int depth);

void set_pb_value(pb::Message& m, const pb::FieldDescriptor* f, Rng& rng, int depth) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      const auto v = static_cast<std::int32_t>(random_varint(rng));
      rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      const auto v = static_cast<std::uint32_t>(random_varint(rng));
      rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      const auto v = static_cast<std::int64_t>(random_varint(rng));
      rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      const bool v = chance(rng, 50);
      rep ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string v = f->type() == pb::FieldDescriptor::TYPE_BYTES ? random_bytes(rng) : random_utf8(rng);
      rep ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      fill_pb(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), rng, depth + 1);
      break;
    default: FAIL() << "a field type the schema does not use: " << f->full_name();
  }
}

void fill_pb(pb::Message& m, Rng& rng, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->containing_oneof()) continue;
    if (f->is_repeated()) {
      const int n = depth > 2 ? 0 : static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) set_pb_value(m, f, rng, depth);
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE ? depth <= 2 && chance(rng, 50)
                                                                     : chance(rng, 60)) {
      set_pb_value(m, f, rng, depth);
    }
  }
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const pb::OneofDescriptor* o = d->oneof_decl(i);
    const int pick = static_cast<int>(rng() % (o->field_count() + 1));
    if (pick > 0) set_pb_value(m, o->field(pick - 1), rng, depth);
  }
  if (chance(rng, 25)) {
    pb::UnknownFieldSet* u = m.GetReflection()->MutableUnknownFields(&m);
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) {
      const int number = 100 + static_cast<int>(rng() % 50);
      switch (rng() % 4) {
        case 0: u->AddVarint(number, random_varint(rng)); break;
        case 1: u->AddFixed64(number, rng()); break;
        case 2: u->AddFixed32(number, static_cast<std::uint32_t>(rng())); break;
        default: u->AddLengthDelimited(number, random_bytes(rng)); break;
      }
    }
  }
}

// ---- The messages the system reads, compared by their field names ----------

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

bool same_headers(const std::vector<HttpHeaderPair>& ours, const pb::RepeatedPtrField<rc::HttpHeaderPair>& theirs) {
  if (ours.size() != static_cast<std::size_t>(theirs.size())) return false;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (ours[i].name != theirs[static_cast<int>(i)].name() || ours[i].value != theirs[static_cast<int>(i)].value())
      return false;
  }
  return true;
}

bool same(const ServerConfigUpdate& a, const rc::ServerConfigUpdate& b) {
  return a.serial == b.serial() && std::equal(a.rendezvous_servers.begin(), a.rendezvous_servers.end(),
                                              b.rendezvous_servers().begin(), b.rendezvous_servers().end());
}

// The named fields of the typed payloads, read from both sides.
void expect_same_named_fields(const RendezvousEnvelope& ours, const rc::RendezvousEnvelope& theirs) {
  ASSERT_EQ(static_cast<int>(ours.payload_field()), static_cast<int>(theirs.payload_case()));
  if (const auto* a = ours.get_if<NatTestRequest>()) {
    EXPECT_EQ(a->serial, theirs.nat_test_request().serial());
  }
  if (const auto* a = ours.get_if<NatTestResponse>()) {
    const auto& b = theirs.nat_test_response();
    EXPECT_EQ(a->port, b.port());
    ASSERT_EQ(a->config_update.has_value(), b.has_config_update());
    if (a->config_update) {
      EXPECT_TRUE(same(*a->config_update, b.config_update()));
    }
  }
  if (const auto* a = ours.get_if<ServerConfigUpdate>()) {
    EXPECT_TRUE(same(*a, theirs.server_config_update()));
  }
  if (const auto* a = ours.get_if<KeyExchangeMessage>()) {
    const auto& b = theirs.key_exchange();
    ASSERT_EQ(a->keys.size(), static_cast<std::size_t>(b.keys_size()));
    for (std::size_t i = 0; i < a->keys.size(); ++i) EXPECT_EQ(text_of(a->keys[i]), b.keys(static_cast<int>(i)));
    EXPECT_EQ(a->version, b.version());
    EXPECT_EQ(text_of(a->signed_params), b.signed_params());
  }
  if (const auto* a = ours.get_if<TunneledHttpRequest>()) {
    const auto& b = theirs.tunneled_http_request();
    EXPECT_EQ(a->method, b.method());
    EXPECT_EQ(a->path, b.path());
    EXPECT_TRUE(same_headers(a->headers, b.headers()));
    EXPECT_EQ(text_of(a->body), b.body());
  }
  if (const auto* a = ours.get_if<TunneledHttpResponse>()) {
    const auto& b = theirs.tunneled_http_response();
    EXPECT_EQ(a->status, b.status());
    EXPECT_TRUE(same_headers(a->headers, b.headers()));
    EXPECT_EQ(text_of(a->body), b.body());
    EXPECT_EQ(a->error, b.error());
  }
}

constexpr int ROUNDS = 3000;

}  // namespace

TEST(RendezvousCrossCheck, OursWrittenLibprotobufReads) {
  Rng rng(0x5eed0001);
  int differing_order = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    RendezvousEnvelope ours;
    OurFiller{rng}.fill(ours);
    const std::vector<std::uint8_t> wire = write_rendezvous_envelope(ours);

    rc::RendezvousEnvelope theirs;
    ASSERT_TRUE(theirs.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) << hex(wire);
    expect_same_named_fields(ours, theirs);
    const std::string again = theirs.SerializeAsString();
    const std::vector<std::uint8_t> again_bytes(again.begin(), again.end());
    if (oneof_order_differs(ours)) {
      ++differing_order;
      ASSERT_EQ(again_bytes.size(), wire.size());
      ASSERT_NE(again_bytes, wire);
    } else {
      ASSERT_EQ(hex(again_bytes), hex(wire));
    }
    // Either way our reader gets back what was written.
    auto back = parse_rendezvous_envelope(again_bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    ASSERT_TRUE(*back == ours) << hex(wire);
  }
  EXPECT_GT(differing_order, 0);  // the seeded mix reaches the one rule that differs
}

TEST(RendezvousCrossCheck, LibprotobufWrittenOursReads) {
  Rng rng(0x5eed0002);
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    rc::RendezvousEnvelope theirs;
    fill_pb(theirs, rng, 0);
    const std::string wire = theirs.SerializeAsString();
    const std::vector<std::uint8_t> wire_bytes(wire.begin(), wire.end());

    auto ours = parse_rendezvous_envelope(wire_bytes);
    ASSERT_TRUE(ours.has_value()) << ours.error().message << "\n" << hex(wire_bytes);
    expect_same_named_fields(*ours, theirs);
    const std::vector<std::uint8_t> rewritten = write_rendezvous_envelope(*ours);
    if (!oneof_order_differs(*ours)) {
      ASSERT_EQ(hex(rewritten), hex(wire_bytes));
    }

    rc::RendezvousEnvelope back;
    ASSERT_TRUE(back.ParseFromArray(rewritten.data(), static_cast<int>(rewritten.size())));
    ASSERT_TRUE(pb::util::MessageDifferencer::Equals(back, theirs)) << hex(rewritten);
  }
}
