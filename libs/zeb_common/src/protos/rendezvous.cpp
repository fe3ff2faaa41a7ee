/*
 * Turns an envelope into frame bytes and back through the wire helpers, and checks the message
 * tables and payload numbering at compile time.
 */
#include "libs/zeb_common/src/protos/rendezvous.hpp"

#include "libs/zeb_common/src/protos/schema.hpp"

namespace zeb_common::protos {

namespace {

template <class... M>
constexpr bool all_tables_well_formed() {
  // The fold covers just the types named in the list below, so a new message has to be added there
  // by hand.
  return (wire::table_is_well_formed<M>() && ...);
}

static_assert(all_tables_well_formed<HttpHeaderPair, OptionalInt64, OptionalString, ServerConfigUpdate, NatTestRequest,
                                     NatTestResponse, KeyExchangeMessage, TunneledHttpRequest, TunneledHttpResponse,
                                     EnvelopeMessage6, EnvelopeMessage7, EnvelopeMessage8, EnvelopeMessage9,
                                     EnvelopeMessage10, EnvelopeMessage11, EnvelopeMessage12, EnvelopeMessage13,
                                     EnvelopeMessage15, EnvelopeMessage16, EnvelopeMessage17, EnvelopeMessage18,
                                     EnvelopeMessage19, EnvelopeMessage22, EnvelopeMessage23, EnvelopeMessage24,
                                     EnvelopeMessage26, EnvelopeMessage29, RendezvousEnvelope>());
// Field numbers follow from positions in EnvelopePayload: ServerConfigUpdate is alternative 9,
// hence 9 + 6 - 1 = 14. Inserting or reordering alternatives would shift them, and these samples
// stop the build when that happens.
static_assert(payload_field_of<EnvelopeMessage6>() == 6 && payload_field_of<ServerConfigUpdate>() == 14 &&
              payload_field_of<NatTestRequest>() == 20 && payload_field_of<KeyExchangeMessage>() == 25 &&
              payload_field_of<EnvelopeMessage29>() == 29);

}  // namespace

std::vector<std::uint8_t> write_rendezvous_envelope(const RendezvousEnvelope& envelope) {
  wire::Sizes sizes;
  // Must run before write_body, which takes the same sizes and writes into a buffer of this total;
  // the envelope may not change in between.
  const std::size_t total = wire::body_size(envelope, sizes);
  std::vector<std::uint8_t> out(total);
  if (total != 0) wire::write_body(envelope, out.data(), sizes);
  return out;
}

IoResult<RendezvousEnvelope> parse_rendezvous_envelope(std::span<const std::uint8_t> frame) {
  wire::Reader r;
  r.p = frame.data();
  r.end = frame.data() + frame.size();
  RendezvousEnvelope envelope;
  // On failure the partly filled envelope is dropped and the reader supplies the reason.
  if (!wire::read_fields(r, envelope)) return io_error(IoErrorKind::InvalidData, wire::describe(r));
  return envelope;
}

}  // namespace zeb_common::protos
