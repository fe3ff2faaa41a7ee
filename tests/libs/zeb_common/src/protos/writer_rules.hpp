// Where our writer's order differs from libprotobuf's by rule: a set inner
// oneof member is written after the message's other fields, libprotobuf
// writes it in field-number order. The cross-checks allow exactly this.
#pragma once

#include "libs/zeb_common/src/protos/rendezvous.hpp"

namespace protos_test {

inline bool oneof_order_differs(const zeb_common::protos::RendezvousEnvelope& e) {
  using namespace zeb_common::protos;
  if (const auto* m = e.get_if<EnvelopeMessage11>()) {
    return m->field5_or_6.index() != 0 &&
           (!m->field7.empty() || m->field8 || m->field9 || m->field10 || !m->field11.empty() || !m->field12.empty());
  }
  if (const auto* m = e.get_if<EnvelopeMessage19>()) {
    return m->field4_or_5.index() != 0 && (!m->field6.empty() || !m->field7.empty() || m->field9 ||
                                           !m->field10.empty() || m->field11 || !m->field12.empty());
  }
  return false;
}

}  // namespace protos_test
