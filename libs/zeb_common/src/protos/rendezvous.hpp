#pragma once
// The messages exchanged with the rendezvous server, as plain values. A
// `RendezvousEnvelope` carries at most one of 24 payloads (fields 6 to 29);
// every message keeps the fields it does not know and writes them back.
//
//   RendezvousEnvelope env{.payload = NatTestRequest{.serial = 3}};
//   std::vector<std::uint8_t> frame = write_rendezvous_envelope(env);
//   auto got = parse_rendezvous_envelope(frame);
//   if (got) if (const auto* r = got->get_if<NatTestResponse>()) use(r->port);
//
// The messages the system builds or reads have named fields; the ones it
// only carries name theirs by number (`field3`). An inner choice between two
// fields is a variant whose alternatives follow the field numbers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zeb_common/src/lib/io_error.hpp"
#include "libs/zeb_common/src/protos/unknown_fields.hpp"

namespace zeb_common::protos {

using Bytes = std::vector<std::uint8_t>;

#define QM_PROTO_MESSAGE(Name) friend bool operator==(const Name&, const Name&) = default

// ---- Nested messages -------------------------------------------------------

struct HttpHeaderPair {
  std::string name;   // 1
  std::string value;  // 2
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(HttpHeaderPair);
};

// A 64-bit value with presence: an absent field, or present with its value.
struct OptionalInt64 {
  std::int64_t value = 0;  // 1
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(OptionalInt64);
};

struct OptionalString {
  std::string value;  // 1
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(OptionalString);
};

// ---- Payloads the system builds or reads -----------------------------------

// Envelope field 14, and field 2 of NatTestResponse.
struct ServerConfigUpdate {
  std::int32_t serial = 0;                      // 1
  std::vector<std::string> rendezvous_servers;  // 2
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(ServerConfigUpdate);
};

// Envelope field 20.
struct NatTestRequest {
  std::int32_t serial = 0;  // 1
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(NatTestRequest);
};

// Envelope field 21.
struct NatTestResponse {
  std::int32_t port = 0;                            // 1
  std::optional<ServerConfigUpdate> config_update;  // 2
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(NatTestResponse);
};

// Envelope field 25, in both directions of the key exchange.
struct KeyExchangeMessage {
  std::vector<Bytes> keys;    // 1
  std::uint32_t version = 0;  // 2
  Bytes signed_params;        // 3
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(KeyExchangeMessage);
};

// Envelope field 27.
struct TunneledHttpRequest {
  std::string method;                   // 1
  std::string path;                     // 2, with "?" and the query when there is one
  std::vector<HttpHeaderPair> headers;  // 3
  Bytes body;                           // 4
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(TunneledHttpRequest);
};

// Envelope field 28.
struct TunneledHttpResponse {
  std::int32_t status = 0;              // 1
  std::vector<HttpHeaderPair> headers;  // 2
  Bytes body;                           // 3
  std::string error;                    // 4, non-empty when the request failed
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(TunneledHttpResponse);
};

// ---- Payloads that are only carried ----------------------------------------

struct EnvelopeMessage6 {
  std::string field1;
  std::int32_t field2 = 0;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage6);
};

struct EnvelopeMessage7 {
  bool field2 = false;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage7);
};

struct EnvelopeMessage8 {
  std::string field1;
  std::int32_t field2 = 0;
  std::string field3;
  std::int32_t field4 = 0;
  std::string field5;
  std::string field6;
  std::int32_t field7 = 0;
  bool field8 = false;
  std::int32_t field9 = 0;
  Bytes field10;
  std::string field11;
  std::string field12;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage8);
};

struct EnvelopeMessage9 {
  Bytes field1;
  std::string field2;
  std::int32_t field3 = 0;
  std::int32_t field4 = 0;
  bool field5 = false;
  std::int32_t field6 = 0;
  Bytes field7;
  std::optional<OptionalInt64> field8;
  std::optional<OptionalString> field9;
  std::string field10;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage9);
};

struct EnvelopeMessage10 {
  Bytes field1;
  std::string field2;
  std::string field3;
  std::int32_t field4 = 0;
  std::string field5;
  std::int32_t field6 = 0;
  Bytes field7;
  std::string field8;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage10);
};

struct EnvelopeMessage11 {
  Bytes field1;
  Bytes field2;
  std::int32_t field3 = 0;
  std::string field4;
  std::variant<std::monostate, std::int32_t, bool> field5_or_6;  // 5 int32, 6 bool
  std::string field7;
  std::int32_t field8 = 0;
  bool field9 = false;
  std::int32_t field10 = 0;
  Bytes field11;
  std::string field12;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage11);
};

struct EnvelopeMessage12 {
  Bytes field1;
  std::string field2;
  Bytes field3;
  std::optional<OptionalInt64> field4;
  std::optional<OptionalString> field5;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage12);
};

struct EnvelopeMessage13 {
  Bytes field1;
  Bytes field2;
  std::string field3;
  std::string field4;
  std::string field5;
  Bytes field6;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage13);
};

struct EnvelopeMessage15 {
  std::string field1;
  Bytes field2;
  Bytes field3;
  std::string field4;
  bool field5 = false;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage15);
};

struct EnvelopeMessage16 {
  std::int32_t field1 = 0;
  std::int32_t field2 = 0;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage16);
};

struct EnvelopeMessage17 {
  std::string field1;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage17);
};

struct EnvelopeMessage18 {
  std::string field1;
  std::string field2;
  Bytes field3;
  std::string field4;
  bool field5 = false;
  std::string field6;
  std::int32_t field7 = 0;
  std::string field8;
  std::optional<OptionalInt64> field9;
  std::optional<OptionalString> field10;
  std::string field11;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage18);
};

struct EnvelopeMessage19 {
  Bytes field1;
  std::string field2;
  std::string field3;
  std::variant<std::monostate, std::string, Bytes> field4_or_5;  // 4 string, 5 bytes
  std::string field6;
  std::string field7;
  std::int32_t field9 = 0;
  Bytes field10;
  std::int32_t field11 = 0;
  std::string field12;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage19);
};

struct EnvelopeMessage22 {
  std::string field1;
  std::string field2;
  std::string field3;
  std::string field4;
  std::string field5;
  std::string field6;
  std::string field7;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage22);
};

struct EnvelopeMessage23 {
  std::string field1;
  std::vector<std::string> field2;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage23);
};

struct EnvelopeMessage24 {
  Bytes field1;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage24);
};

struct EnvelopeMessage26 {
  std::string field1;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage26);
};

struct EnvelopeMessage29 {
  std::string field1;
  Bytes field2;
  std::string field3;
  std::string field4;
  UnknownFields unknown_fields;
  QM_PROTO_MESSAGE(EnvelopeMessage29);
};

// ---- The envelope ----------------------------------------------------------

// Alternative i (from 1) is the payload of field i + 5.
using EnvelopePayload =
    std::variant<std::monostate, EnvelopeMessage6, EnvelopeMessage7, EnvelopeMessage8, EnvelopeMessage9,
                 EnvelopeMessage10, EnvelopeMessage11, EnvelopeMessage12, EnvelopeMessage13, ServerConfigUpdate,
                 EnvelopeMessage15, EnvelopeMessage16, EnvelopeMessage17, EnvelopeMessage18, EnvelopeMessage19,
                 NatTestRequest, NatTestResponse, EnvelopeMessage22, EnvelopeMessage23, EnvelopeMessage24,
                 KeyExchangeMessage, EnvelopeMessage26, TunneledHttpRequest, TunneledHttpResponse, EnvelopeMessage29>;

inline constexpr std::uint32_t FIRST_PAYLOAD_FIELD = 6;

struct RendezvousEnvelope {
  EnvelopePayload payload;  // std::monostate: no payload
  UnknownFields unknown_fields;

  // The payload when it is an `M`, else null.
  template <class M>
  const M* get_if() const noexcept {
    return std::get_if<M>(&payload);
  }
  template <class M>
  M* get_if() noexcept {
    return std::get_if<M>(&payload);
  }
  bool has_payload() const noexcept { return payload.index() != 0; }
  // The envelope field number of the payload (6 to 29), 0 when there is none.
  std::uint32_t payload_field() const noexcept {
    return payload.index() == 0 ? 0 : static_cast<std::uint32_t>(payload.index()) + FIRST_PAYLOAD_FIELD - 1;
  }

  QM_PROTO_MESSAGE(RendezvousEnvelope);
};

#undef QM_PROTO_MESSAGE

// The envelope field number that carries payloads of type `M`.
template <class M>
constexpr std::uint32_t payload_field_of() noexcept {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::uint32_t field = 0;
    ((std::is_same_v<M, std::variant_alternative_t<I, EnvelopePayload>> ? field = static_cast<std::uint32_t>(I) : 0),
     ...);
    return field == 0 ? 0 : field + FIRST_PAYLOAD_FIELD - 1;
  }
  (std::make_index_sequence<std::variant_size_v<EnvelopePayload>>{});
}

// The complete encoding of one envelope: the payload (when set) and then the
// envelope's unknown fields; an empty envelope is zero bytes. The buffer is
// sized once, exactly.
std::vector<std::uint8_t> write_rendezvous_envelope(const RendezvousEnvelope& envelope);

// Reads the bytes of one frame as one envelope, or fails as a whole with
// InvalidData and the reason ("invalid rendezvous message: ...").
IoResult<RendezvousEnvelope> parse_rendezvous_envelope(std::span<const std::uint8_t> frame);

}  // namespace zeb_common::protos
