/*
 * Gives the reader and writer templates of wire_engine.hpp one table per message type, as a
 * specialization of Schema<T>. Having a table is what makes a type satisfy MessageType, and so
 * lets it be nested in another message. The reader tries a table's entries from left to right for
 * each incoming tag and hands a tag that matches none to read_unknown; the writer walks the same
 * entries, so their order sets the output order. A specialization must be visible before the
 * templates are first used on its type.
 */
#pragma once
// The rendezvous schema: the field number of every member. Wire types follow
// from the members' types (wire_engine.hpp).
#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/protos/wire_engine.hpp"

namespace zeb_common::protos::wire {

// The entries contain commas of their own, which split them into several macro arguments;
// __VA_ARGS__ joins them again. #Type becomes the message name in fault texts.
#define QM_SCHEMA(Type, ...)                   \
  template <>                                  \
  struct Schema<Type> {                        \
    static constexpr const char* name = #Type; \
    using fields = FieldList<__VA_ARGS__>;     \
  }

// The tag follows the member's C++ type: field 1 has tag 8 as an integer and tag 10 as a string.
// Changing a member's type therefore changes the wire format with no edit here.
QM_SCHEMA(HttpHeaderPair, Field<1, &HttpHeaderPair::name>, Field<2, &HttpHeaderPair::value>);
QM_SCHEMA(OptionalInt64, Field<1, &OptionalInt64::value>);
QM_SCHEMA(OptionalString, Field<1, &OptionalString::value>);

QM_SCHEMA(ServerConfigUpdate, Field<1, &ServerConfigUpdate::serial>, Field<2, &ServerConfigUpdate::rendezvous_servers>);
QM_SCHEMA(NatTestRequest, Field<1, &NatTestRequest::serial>);
QM_SCHEMA(NatTestResponse, Field<1, &NatTestResponse::port>, Field<2, &NatTestResponse::config_update>);
QM_SCHEMA(KeyExchangeMessage, Field<1, &KeyExchangeMessage::keys>, Field<2, &KeyExchangeMessage::version>,
          Field<3, &KeyExchangeMessage::signed_params>);
QM_SCHEMA(TunneledHttpRequest, Field<1, &TunneledHttpRequest::method>, Field<2, &TunneledHttpRequest::path>,
          Field<3, &TunneledHttpRequest::headers>, Field<4, &TunneledHttpRequest::body>);
QM_SCHEMA(TunneledHttpResponse, Field<1, &TunneledHttpResponse::status>, Field<2, &TunneledHttpResponse::headers>,
          Field<3, &TunneledHttpResponse::body>, Field<4, &TunneledHttpResponse::error>);

// Pastes n into the member name, so QM_F(EnvelopeMessage6, 2) becomes Field<2,
// &EnvelopeMessage6::field2> and the number cannot drift from the member.
#define QM_F(Type, n) Field<n, &Type::field##n>

QM_SCHEMA(EnvelopeMessage6, QM_F(EnvelopeMessage6, 1), QM_F(EnvelopeMessage6, 2));
// Number 1 has no entry, so an incoming varint, fixed or length-delimited field 1 is kept as
// unknown and written back after field 2.
QM_SCHEMA(EnvelopeMessage7, QM_F(EnvelopeMessage7, 2));
QM_SCHEMA(EnvelopeMessage8, QM_F(EnvelopeMessage8, 1), QM_F(EnvelopeMessage8, 2), QM_F(EnvelopeMessage8, 3),
          QM_F(EnvelopeMessage8, 4), QM_F(EnvelopeMessage8, 5), QM_F(EnvelopeMessage8, 6), QM_F(EnvelopeMessage8, 7),
          QM_F(EnvelopeMessage8, 8), QM_F(EnvelopeMessage8, 9), QM_F(EnvelopeMessage8, 10), QM_F(EnvelopeMessage8, 11),
          QM_F(EnvelopeMessage8, 12));
QM_SCHEMA(EnvelopeMessage9, QM_F(EnvelopeMessage9, 1), QM_F(EnvelopeMessage9, 2), QM_F(EnvelopeMessage9, 3),
          QM_F(EnvelopeMessage9, 4), QM_F(EnvelopeMessage9, 5), QM_F(EnvelopeMessage9, 6), QM_F(EnvelopeMessage9, 7),
          QM_F(EnvelopeMessage9, 8), QM_F(EnvelopeMessage9, 9), QM_F(EnvelopeMessage9, 10));
QM_SCHEMA(EnvelopeMessage10, QM_F(EnvelopeMessage10, 1), QM_F(EnvelopeMessage10, 2), QM_F(EnvelopeMessage10, 3),
          QM_F(EnvelopeMessage10, 4), QM_F(EnvelopeMessage10, 5), QM_F(EnvelopeMessage10, 6),
          QM_F(EnvelopeMessage10, 7), QM_F(EnvelopeMessage10, 8));
// The oneof is listed between 4 and 7, but the writer puts its member after field 12. Alternative
// 1 of the variant has number 5 and alternative 2 has number 6; alternative 0 is the unset state.
QM_SCHEMA(EnvelopeMessage11, QM_F(EnvelopeMessage11, 1), QM_F(EnvelopeMessage11, 2), QM_F(EnvelopeMessage11, 3),
          QM_F(EnvelopeMessage11, 4), Oneof<&EnvelopeMessage11::field5_or_6, 5, 6>, QM_F(EnvelopeMessage11, 7),
          QM_F(EnvelopeMessage11, 8), QM_F(EnvelopeMessage11, 9), QM_F(EnvelopeMessage11, 10),
          QM_F(EnvelopeMessage11, 11), QM_F(EnvelopeMessage11, 12));
QM_SCHEMA(EnvelopeMessage12, QM_F(EnvelopeMessage12, 1), QM_F(EnvelopeMessage12, 2), QM_F(EnvelopeMessage12, 3),
          QM_F(EnvelopeMessage12, 4), QM_F(EnvelopeMessage12, 5));
QM_SCHEMA(EnvelopeMessage13, QM_F(EnvelopeMessage13, 1), QM_F(EnvelopeMessage13, 2), QM_F(EnvelopeMessage13, 3),
          QM_F(EnvelopeMessage13, 4), QM_F(EnvelopeMessage13, 5), QM_F(EnvelopeMessage13, 6));
QM_SCHEMA(EnvelopeMessage15, QM_F(EnvelopeMessage15, 1), QM_F(EnvelopeMessage15, 2), QM_F(EnvelopeMessage15, 3),
          QM_F(EnvelopeMessage15, 4), QM_F(EnvelopeMessage15, 5));
QM_SCHEMA(EnvelopeMessage16, QM_F(EnvelopeMessage16, 1), QM_F(EnvelopeMessage16, 2));
QM_SCHEMA(EnvelopeMessage17, QM_F(EnvelopeMessage17, 1));
QM_SCHEMA(EnvelopeMessage18, QM_F(EnvelopeMessage18, 1), QM_F(EnvelopeMessage18, 2), QM_F(EnvelopeMessage18, 3),
          QM_F(EnvelopeMessage18, 4), QM_F(EnvelopeMessage18, 5), QM_F(EnvelopeMessage18, 6),
          QM_F(EnvelopeMessage18, 7), QM_F(EnvelopeMessage18, 8), QM_F(EnvelopeMessage18, 9),
          QM_F(EnvelopeMessage18, 10), QM_F(EnvelopeMessage18, 11));
// Numbers must increase but may have gaps: 8 has no entry and is treated as unknown.
QM_SCHEMA(EnvelopeMessage19, QM_F(EnvelopeMessage19, 1), QM_F(EnvelopeMessage19, 2), QM_F(EnvelopeMessage19, 3),
          Oneof<&EnvelopeMessage19::field4_or_5, 4, 5>, QM_F(EnvelopeMessage19, 6), QM_F(EnvelopeMessage19, 7),
          QM_F(EnvelopeMessage19, 9), QM_F(EnvelopeMessage19, 10), QM_F(EnvelopeMessage19, 11),
          QM_F(EnvelopeMessage19, 12));
QM_SCHEMA(EnvelopeMessage22, QM_F(EnvelopeMessage22, 1), QM_F(EnvelopeMessage22, 2), QM_F(EnvelopeMessage22, 3),
          QM_F(EnvelopeMessage22, 4), QM_F(EnvelopeMessage22, 5), QM_F(EnvelopeMessage22, 6),
          QM_F(EnvelopeMessage22, 7));
QM_SCHEMA(EnvelopeMessage23, QM_F(EnvelopeMessage23, 1), QM_F(EnvelopeMessage23, 2));
QM_SCHEMA(EnvelopeMessage24, QM_F(EnvelopeMessage24, 1));
QM_SCHEMA(EnvelopeMessage26, QM_F(EnvelopeMessage26, 1));
QM_SCHEMA(EnvelopeMessage29, QM_F(EnvelopeMessage29, 1), QM_F(EnvelopeMessage29, 2), QM_F(EnvelopeMessage29, 3),
          QM_F(EnvelopeMessage29, 4));

// Numbers pair with the variant's alternatives by position, so the index is the number minus 5: 6
// selects alternative 1 and 29 selects alternative 24. The static_assert in read_entry compares
// only the counts, so a new alternative and its number must go in at the same place. If several
// payloads arrive, the last one replaces the others.
QM_SCHEMA(RendezvousEnvelope, Oneof<&RendezvousEnvelope::payload, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                    20, 21, 22, 23, 24, 25, 26, 27, 28, 29>);

#undef QM_F
#undef QM_SCHEMA

}  // namespace zeb_common::protos::wire
