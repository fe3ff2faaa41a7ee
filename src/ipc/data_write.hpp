#pragma once
// Writer variants used by tests: the same writer as data_to_json with the
// envelope of each union nesting level in a chosen form, plain records in
// their array form, and unknown members inserted, so that every form the
// readers accept can be produced from one table of values.
#include <cstdint>
#include <string>
#include <vector>

#include "src/ipc/data.hpp"

namespace libquillmar::ipc {

enum class EnvelopeStyle : std::uint8_t { TagFirst, ContentFirst, Array };

struct WriteStyle {
  // Envelope form by union nesting level (0 is the message itself); levels
  // beyond the list are written tag first.
  std::vector<EnvelopeStyle> levels;
  // Cursor, Socks5Server, Config and Config2 as arrays of their fields.
  bool records_as_arrays = false;
  // An unknown member first in every envelope, struct variant and record object.
  bool unknown_members = false;
};

std::string data_to_json_styled(const Data& d, const WriteStyle& style);
std::string fs_to_json(const FS& f);

}  // namespace libquillmar::ipc
