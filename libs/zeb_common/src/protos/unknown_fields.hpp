#pragma once
// The fields a message instance received but does not know, kept in arrival
// order and written back after its known fields. They are held as their
// canonical wire encoding (shortest varints), which is also what is written.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace zeb_common::protos {

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// Field numbers run from 1 to 2^29 - 1.
inline constexpr std::uint32_t MAX_FIELD_NUMBER = (std::uint32_t{1} << 29) - 1;

struct UnknownField {
  std::uint32_t number = 0;
  WireType wire_type = WireType::Varint;
  std::uint64_t value = 0;              // Varint, Fixed64 and Fixed32
  std::span<const std::uint8_t> bytes;  // LengthDelimited, a view into the set
};

class UnknownFields {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = UnknownField;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = UnknownField;

    Iterator() = default;
    UnknownField operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    friend class UnknownFields;
    Iterator(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) {}
    const std::uint8_t* at_ = nullptr;
    const std::uint8_t* end_ = nullptr;
  };

  bool empty() const noexcept { return wire_.empty(); }
  std::size_t count() const noexcept;
  Iterator begin() const noexcept { return {wire_.data(), wire_.data() + wire_.size()}; }
  Iterator end() const noexcept { return {wire_.data() + wire_.size(), wire_.data() + wire_.size()}; }

  // Each adds one field at the end; false (nothing added) for a field number
  // outside 1 to MAX_FIELD_NUMBER.
  bool add_varint(std::uint32_t number, std::uint64_t value);
  bool add_fixed64(std::uint32_t number, std::uint64_t value);
  bool add_fixed32(std::uint32_t number, std::uint32_t value);
  bool add_length_delimited(std::uint32_t number, std::span<const std::uint8_t> bytes);
  void clear() noexcept { wire_.clear(); }

  // Their encoding, tags included, as it is written back.
  std::span<const std::uint8_t> wire() const noexcept { return wire_; }

  friend bool operator==(const UnknownFields&, const UnknownFields&) = default;

 private:
  void put_tag(std::uint32_t number, WireType type);
  void put_varint(std::uint64_t value);

  std::vector<std::uint8_t> wire_;
};

}  // namespace zeb_common::protos
