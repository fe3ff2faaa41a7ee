/*
 * Does the byte-level reading for the message templates: tags, varints, lengths, single values and
 * fields without a schema entry. All functions share one Reader, whose p advances towards the end
 * of the current message. A function that fails records the fault through Reader::fail and returns
 * false, and its callers pass that false straight up, so the fault stays as it was recorded.
 * describe then turns it into text. read_fields calls read_tag first, then either a read_value
 * overload or read_unknown.
 */
#include "libs/zeb_common/src/protos/wire_engine.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "libs/platform/utf8.hpp"

namespace zeb_common::protos::wire {

namespace {

constexpr std::uint64_t LENGTH_LIMIT = std::uint64_t{1} << 32;

// Checks runs of ASCII in blocks and leaves other sequences to utf8_step. After each single step
// the outer loop tries a block again.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time, the common case.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The mask picks the top bit of each of the eight bytes, so the test does not depend on byte
      // order.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The block loop can stop exactly at n, where p[i] would lie past the text.
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const sys::Utf8Step step = sys::utf8_step(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

const char* fault_text(Fault f) {
  switch (f) {
    case Fault::Truncated: return "unexpected end of input";
    case Fault::VarintTooLong: return "varint longer than 64 bits";
    case Fault::TagTooLarge: return "tag of 2^32 or more";
    case Fault::FieldZero: return "field number 0";
    case Fault::BadWireType: return "invalid wire type";
    case Fault::LoneEndGroup: return "end-group tag without its group";
    case Fault::UnclosedGroup: return "group not closed before the end of its message";
    case Fault::LengthTooLarge: return "length of 2^32 or more";
    case Fault::LengthPastEnd: return "length past the end of its message";
    case Fault::TooDeep: return "more than 100 nested levels";
    case Fault::Int32Range: return "int32 value out of range";
    case Fault::UInt32Range: return "uint32 value out of range";
    case Fault::BadUtf8: return "string is not valid UTF-8";
  }
  return "malformed input";
}

bool take_fixed(Reader& r, std::size_t n, std::uint64_t& v, const char* message, std::uint32_t field) {
  // Comparing the bytes left avoids forming a pointer past the end of the buffer.
  if (static_cast<std::size_t>(r.end - r.p) < n) return r.fail(Fault::Truncated, message, field);
  v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(r.p[i]) << (8 * i);
  r.p += n;
  return true;
}

// Only zero needs a check here: read_tag keeps tags below 2^32, so a number cannot exceed
// MAX_FIELD_NUMBER. Three bits of wire type can still give 6 or 7.
bool check_tag(Reader& r, std::uint32_t number, std::uint32_t wire_type, const char* message) {
  if (number == 0) return r.fail(Fault::FieldZero, message, 0);
  if (wire_type > 5) {
    r.fault_wire_type = wire_type;
    return r.fail(Fault::BadWireType, message, number);
  }
  return true;
}

// Skips a group whose start tag (field `number`) has been read, up to and
// including its end tag; nested groups count as open levels.
bool skip_group(Reader& r, std::uint32_t number, const char* message) {
  // Groups and nested messages share this counter, which bounds the recursion for any mix of the
  // two. It is not lowered on failure, since reading stops there.
  if (r.open_levels >= MAX_OPEN_LEVELS) return r.fail(Fault::TooDeep, message, number);
  ++r.open_levels;
  for (;;) {
    // Only an end tag closes a group, so running out of input is a fault here, while in
    // read_fields it is the normal end.
    if (r.p == r.end) return r.fail(Fault::UnclosedGroup, message, number);
    std::uint32_t inner = 0, wire_type = 0;
    if (!read_tag(r, inner, wire_type, message) || !check_tag(r, inner, wire_type, message)) return false;
    std::uint64_t v = 0;
    std::size_t len = 0;
    switch (wire_type) {
      case 0:
        // Skipped values are still decoded, so malformed input inside a group is refused too.
        // Strings in it are not checked for UTF-8.
        if (!read_varint(r, v, message, inner)) return false;
        break;
      case 1:
        if (!take_fixed(r, 8, v, message, inner)) return false;
        break;
      case 2:
        if (!read_length(r, len, message, inner)) return false;
        r.p += len;
        break;
      case 3:
        if (!skip_group(r, inner, message)) return false;
        break;
      case 4:
        // The end tag must carry the group's own number: start tag 27 (field 3, type 3) is closed
        // by 28 (field 3, type 4).
        if (inner != number) return r.fail(Fault::LoneEndGroup, message, inner);
        --r.open_levels;
        return true;
      default:
        if (!take_fixed(r, 4, v, message, inner)) return false;
        break;
    }
  }
}

}  // namespace

// Meaningful only after a read has failed, because a fresh Reader already holds Fault::Truncated.
// Field 0 means that no field number was known or that the number itself was 0, and the text then
// names only the message.
std::string describe(const Reader& r) {
  std::string reason = fault_text(r.fault);
  if (r.fault == Fault::BadWireType) reason += fmt::format(" {}", r.fault_wire_type);
  if (r.fault_field != 0)
    return fmt::format("invalid rendezvous message: {} (field {} of {})", reason, r.fault_field, r.fault_message);
  return fmt::format("invalid rendezvous message: {} (in {})", reason, r.fault_message);
}

bool read_tag(Reader& r, std::uint32_t& number, std::uint32_t& wire_type, const char* message) {
  std::uint64_t tag = 0;
  if (!read_varint(r, tag, message, 0)) return false;
  // The number is not split off yet, so the fault carries field 0. A valid tag of 26 gives number
  // 3 and wire type 2.
  if (tag >> 32) return r.fail(Fault::TagTooLarge, message, 0);
  number = static_cast<std::uint32_t>(tag >> 3);
  wire_type = static_cast<std::uint32_t>(tag & 7);
  return true;
}

bool read_varint(Reader& r, std::uint64_t& v, const char* message, std::uint32_t field) {
  // get_varint moves r.p only on success, so after a fault it still points at the start of the
  // varint.
  switch (get_varint(r.p, r.end, v)) {
    case VarintStatus::Ok: return true;
    case VarintStatus::Truncated: return r.fail(Fault::Truncated, message, field);
    case VarintStatus::TooLong: break;
  }
  return r.fail(Fault::VarintTooLong, message, field);
}

// A length below 2^32 whose bytes lie inside the current message: checked
// before anything is allocated for them.
bool read_length(Reader& r, std::size_t& len, const char* message, std::uint32_t field) {
  std::uint64_t v = 0;
  if (!read_varint(r, v, message, field)) return false;
  if (v >= LENGTH_LIMIT) return r.fail(Fault::LengthTooLarge, message, field);
  // Compared in 64 bits before the narrowing below. Callers rely on this check when they add len
  // to r.p.
  if (v > static_cast<std::uint64_t>(r.end - r.p)) return r.fail(Fault::LengthPastEnd, message, field);
  len = static_cast<std::size_t>(v);
  return true;
}

bool read_value(Reader& r, std::int32_t& out, const char* message, std::uint32_t field) {
  std::uint64_t v = 0;
  if (!read_varint(r, v, message, field)) return false;
  const auto s = static_cast<std::int64_t>(v);
  // Negative values arrive sign-extended to 64 bits, so ten bytes encoding 2^64 - 1 read as -1.
  // The five-byte form of 4294967295 is out of range and is refused, not wrapped to -1.
  if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max())
    return r.fail(Fault::Int32Range, message, field);
  out = static_cast<std::int32_t>(s);
  return true;
}

bool read_value(Reader& r, std::uint32_t& out, const char* message, std::uint32_t field) {
  std::uint64_t v = 0;
  if (!read_varint(r, v, message, field)) return false;
  if (v >> 32) return r.fail(Fault::UInt32Range, message, field);
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_value(Reader& r, std::int64_t& out, const char* message, std::uint32_t field) {
  std::uint64_t v = 0;
  if (!read_varint(r, v, message, field)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

bool read_value(Reader& r, bool& out, const char* message, std::uint32_t field) {
  std::uint64_t v = 0;
  if (!read_varint(r, v, message, field)) return false;
  // Any nonzero varint counts as true, so a received 2 is written back as 1.
  out = v != 0;
  return true;
}

bool read_value(Reader& r, std::string& out, const char* message, std::uint32_t field) {
  std::size_t len = 0;
  if (!read_length(r, len, message, field)) return false;
  // Checked before the assignment, so a bad string leaves out unchanged.
  if (!valid_utf8(r.p, len)) return r.fail(Fault::BadUtf8, message, field);
  out.assign(reinterpret_cast<const char*>(r.p), len);
  r.p += len;
  return true;
}

bool read_value(Reader& r, Bytes& out, const char* message, std::uint32_t field) {
  std::size_t len = 0;
  if (!read_length(r, len, message, field)) return false;
  out.assign(r.p, r.p + len);
  r.p += len;
  return true;
}

bool read_unknown(Reader& r, UnknownFields& into, std::uint32_t number, std::uint32_t wire_type, const char* message) {
  if (!check_tag(r, number, wire_type, message)) return false;
  std::uint64_t v = 0;
  std::size_t len = 0;
  switch (wire_type) {
    case 0:
      if (!read_varint(r, v, message, number)) return false;
      // The result can be ignored: check_tag has excluded 0 and read_tag has bounded the number,
      // so the add functions accept it.
      into.add_varint(number, v);
      return true;
    case 1:
      if (!take_fixed(r, 8, v, message, number)) return false;
      into.add_fixed64(number, v);
      return true;
    case 2:
      if (!read_length(r, len, message, number)) return false;
      into.add_length_delimited(number, std::span<const std::uint8_t>(r.p, len));
      r.p += len;
      return true;
    // A group is consumed but not stored, so it is missing when the message is written back.
    case 3: return skip_group(r, number, message);
    // skip_group consumes the end tag of each group it opens, so one that arrives here has no
    // start.
    case 4: return r.fail(Fault::LoneEndGroup, message, number);
    default:
      if (!take_fixed(r, 4, v, message, number)) return false;
      into.add_fixed32(number, static_cast<std::uint32_t>(v));
      return true;
  }
}

}  // namespace zeb_common::protos::wire
