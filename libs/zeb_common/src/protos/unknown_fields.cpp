/*
 * Stores unknown fields as one run of encoded bytes and decodes them again on demand. The add
 * functions append a tag and a value to wire_, and the iterator walks that buffer entry by entry
 * with decode, so no separate list or count is kept. Iterators and the byte views they yield point
 * into wire_ and must not be used after the set changes.
 */
#include "libs/zeb_common/src/protos/unknown_fields.hpp"

#include <cstring>

#include "libs/zeb_common/src/protos/varint.hpp"

namespace zeb_common::protos {

namespace {

// With this upper bound a tag fits in 32 bits: (2^29 - 1) * 8 + 7 is 2^32 - 1.
bool valid_number(std::uint32_t number) { return number >= 1 && number <= MAX_FIELD_NUMBER; }

// The set holds only what put_* wrote, so its entries always decode.
std::uint64_t take_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t v = 0;
  wire::get_varint(p, end, v);
  return v;
}

// Shifts make the result independent of the host's byte order: 01 02 00 00 gives 513.
std::uint64_t take_le(const std::uint8_t*& p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  p += n;
  return v;
}

// Decodes the entry at `p`; `next` is set to the position after it.
UnknownField decode(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t** next) {
  UnknownField f;
  const std::uint64_t tag = take_varint(p, end);
  f.number = static_cast<std::uint32_t>(tag >> 3);
  f.wire_type = static_cast<WireType>(tag & 7);
  switch (f.wire_type) {
    case WireType::Varint: f.value = take_varint(p, end); break;
    case WireType::Fixed64: f.value = take_le(p, 8); break;
    case WireType::Fixed32: f.value = take_le(p, 4); break;
    // The add functions write only four wire types, so what remains here is LengthDelimited.
    default: {
      const std::size_t len = static_cast<std::size_t>(take_varint(p, end));
      f.bytes = std::span<const std::uint8_t>(p, len);
      p += len;
      break;
    }
  }
  *next = p;
  return f;
}

}  // namespace

UnknownField UnknownFields::Iterator::operator*() const {
  const std::uint8_t* next = nullptr;
  return decode(at_, end_, &next);
}

UnknownFields::Iterator& UnknownFields::Iterator::operator++() {
  // decode works on its own copy of at_ and stores the new position last, so at_ can be both input
  // and output. The iterator must not be at the end.
  decode(at_, end_, &at_);
  return *this;
}

std::size_t UnknownFields::count() const noexcept {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

void UnknownFields::put_varint(std::uint64_t value) {
  // Ten bytes hold any 64-bit value at 7 bits each; nine would hold only 63 bits.
  std::uint8_t tmp[10];
  const std::uint8_t* stop = wire::put_varint(tmp, value);
  wire_.insert(wire_.end(), static_cast<const std::uint8_t*>(tmp), stop);
}

void UnknownFields::put_tag(std::uint32_t number, WireType type) {
  put_varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type));
}

bool UnknownFields::add_varint(std::uint32_t number, std::uint64_t value) {
  if (!valid_number(number)) return false;
  put_tag(number, WireType::Varint);
  put_varint(value);
  return true;
}

bool UnknownFields::add_fixed64(std::uint32_t number, std::uint64_t value) {
  if (!valid_number(number)) return false;
  put_tag(number, WireType::Fixed64);
  for (unsigned i = 0; i < 8; ++i) wire_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return true;
}

bool UnknownFields::add_fixed32(std::uint32_t number, std::uint32_t value) {
  if (!valid_number(number)) return false;
  put_tag(number, WireType::Fixed32);
  for (unsigned i = 0; i < 4; ++i) wire_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return true;
}

bool UnknownFields::add_length_delimited(std::uint32_t number, std::span<const std::uint8_t> bytes) {
  if (!valid_number(number)) return false;
  put_tag(number, WireType::LengthDelimited);
  put_varint(bytes.size());
  // The bytes must not be a view into this same set, because put_tag may already have reallocated
  // wire_.
  wire_.insert(wire_.end(), bytes.begin(), bytes.end());
  return true;
}

}  // namespace zeb_common::protos
