#pragma once
// A growable byte buffer whose front can be split off as an owned buffer
// without copying: both parts keep sharing one allocation, each confined to
// its own byte range. Receive paths read into the spare room at the end and
// cut frames off the front; a frame handed to a consumer stays valid however
// the receive buffer grows afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zeb_common::bytes_codec {

class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(std::span<const std::uint8_t> bytes);
  explicit BytesMut(std::string_view bytes);
  static BytesMut with_capacity(std::size_t capacity);

  BytesMut(const BytesMut& other);  // deep copy
  BytesMut& operator=(const BytesMut& other);
  BytesMut(BytesMut&& other) noexcept;
  BytesMut& operator=(BytesMut&& other) noexcept;
  ~BytesMut() = default;

  std::uint8_t* data() noexcept { return ptr_; }
  const std::uint8_t* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  // Bytes this buffer may hold without allocating (its own range only).
  std::size_t capacity() const noexcept { return cap_; }
  std::size_t spare_capacity() const noexcept { return cap_ - len_; }
  std::span<std::uint8_t> span() noexcept { return {ptr_, len_}; }
  std::span<const std::uint8_t> span() const noexcept { return {ptr_, len_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(ptr_), len_}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return ptr_[i]; }

  // Makes sure at least `additional` more bytes fit without allocating. Grows
  // only when the spare room is smaller; reuses the front of an unshared
  // allocation before allocating a new one.
  void reserve(std::size_t additional);
  // The same, but a growth makes room for exactly `additional` bytes (no
  // doubling), resizing an allocation this buffer has alone in place where
  // the allocator can (large blocks move without copying their bytes): a
  // receive path that may only hold a bounded amount beyond what has
  // arrived grows with the data, in linear time.
  void reserve_exact(std::size_t additional);
  void extend(std::span<const std::uint8_t> bytes);
  void extend(std::string_view bytes);
  void push_back(std::uint8_t byte);

  // Room to read into, then `commit` the bytes actually written there.
  std::span<std::uint8_t> spare() noexcept { return {ptr_ + len_, cap_ - len_}; }
  void commit(std::size_t n) noexcept { len_ += n <= cap_ - len_ ? n : cap_ - len_; }

  // Removes the first n bytes (n <= size()) and returns them as a buffer of
  // their own, sharing the allocation.
  BytesMut split_to(std::size_t n);
  // Drops the first n bytes (n <= size()).
  void advance(std::size_t n) noexcept;
  void truncate(std::size_t n) noexcept {
    if (n < len_) len_ = n;
  }
  void clear() noexcept { len_ = 0; }
  // Zeroes and empties the buffer for secret contents: its own range, and
  // when it is alone in its allocation also what advance() dropped from the
  // front, so no sent copy stays behind.
  void wipe() noexcept;

  // True when both buffers live in the same allocation (tests check that
  // splitting did not copy).
  bool shares_allocation_with(const BytesMut& other) const noexcept { return store_ && store_ == other.store_; }
  // Bytes of the allocation this buffer lives in (shared ranges included).
  std::size_t allocation_size() const noexcept { return store_ ? store_size_ : 0; }

  friend bool operator==(const BytesMut& a, const BytesMut& b) noexcept { return a.view() == b.view(); }

 private:
  void grow(std::size_t additional);
  // Alone in its allocation, and its range reaches to the allocation's end.
  bool alone_to_the_end() const noexcept;
  // Moves the bytes to the front of an allocation this buffer has alone,
  // when that makes room for `needed` bytes in all.
  bool reuse_front(std::size_t needed);

  std::shared_ptr<std::uint8_t[]> store_;
  std::size_t store_size_ = 0;
  std::uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace zeb_common::bytes_codec
