#include "libs/zeb_common/src/bytes_codec/bytes_mut.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zeb_common::bytes_codec {

BytesMut::BytesMut(std::span<const std::uint8_t> bytes) { extend(bytes); }

BytesMut::BytesMut(std::string_view bytes) { extend(bytes); }

BytesMut BytesMut::with_capacity(std::size_t capacity) {
  BytesMut b;
  b.reserve(capacity);
  return b;
}

BytesMut::BytesMut(const BytesMut& other) { extend(other.span()); }

BytesMut& BytesMut::operator=(const BytesMut& other) {
  if (this != &other) {
    BytesMut copy(other);
    *this = std::move(copy);
  }
  return *this;
}

BytesMut::BytesMut(BytesMut&& other) noexcept
    : store_(std::move(other.store_)),
      store_size_(other.store_size_),
      ptr_(other.ptr_),
      len_(other.len_),
      cap_(other.cap_) {
  other.store_size_ = 0;
  other.ptr_ = nullptr;
  other.len_ = 0;
  other.cap_ = 0;
}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
  if (this != &other) {
    store_ = std::move(other.store_);
    store_size_ = other.store_size_;
    ptr_ = other.ptr_;
    len_ = other.len_;
    cap_ = other.cap_;
    other.store_size_ = 0;
    other.ptr_ = nullptr;
    other.len_ = 0;
    other.cap_ = 0;
  }
  return *this;
}

void BytesMut::reserve(std::size_t additional) {
  if (cap_ - len_ >= additional) return;
  grow(additional);
}

bool BytesMut::alone_to_the_end() const noexcept {
  return store_ && store_.use_count() == 1 && ptr_ + cap_ == store_.get() + store_size_;
}

bool BytesMut::reuse_front(std::size_t needed) {
  if (!alone_to_the_end() || store_size_ < needed) return false;
  std::uint8_t* base = store_.get();
  if (len_ != 0) std::memmove(base, ptr_, len_);
  ptr_ = base;
  cap_ = store_size_;
  return true;
}

void BytesMut::grow(std::size_t additional) {
  const std::size_t needed = len_ + additional;
  if (reuse_front(needed)) return;
  // Doubling bounds the copying of a buffer that fills by many small reads;
  // the extra room is bounded by data already received, never by a header.
  const std::size_t size = std::max({needed, 2 * len_, std::size_t{64}});
  auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  if (len_ != 0) std::memcpy(fresh.get(), ptr_, len_);
  store_ = std::move(fresh);
  store_size_ = size;
  ptr_ = store_.get();
  cap_ = size;
}

namespace {

// Frees a block of malloc; disarmed once realloc has taken the block over.
struct MallocBlock {
  bool owns = true;
  void operator()(std::uint8_t* p) const noexcept {
    if (owns) std::free(p);
  }
};

}  // namespace

void BytesMut::reserve_exact(std::size_t additional) {
  if (cap_ - len_ >= additional) return;
  const std::size_t needed = len_ + additional;
  if (reuse_front(needed)) return;
  std::uint8_t* base = store_.get();
  if (MallocBlock* block = alone_to_the_end() ? std::get_deleter<MallocBlock>(store_) : nullptr) {
    std::size_t offset = static_cast<std::size_t>(ptr_ - base);
    // Dead bytes in front cost more to carry along than to move away.
    if (offset > len_) {
      if (len_ != 0) std::memmove(base, ptr_, len_);
      offset = 0;
    }
    auto* moved = static_cast<std::uint8_t*>(std::realloc(base, offset + needed));
    if (!moved) throw std::bad_alloc();
    block->owns = false;
    store_ = std::shared_ptr<std::uint8_t[]>(moved, MallocBlock{});
    store_size_ = offset + needed;
    ptr_ = moved + offset;
    cap_ = needed;
    return;
  }
  auto* fresh = static_cast<std::uint8_t*>(std::malloc(needed));
  if (!fresh) throw std::bad_alloc();
  std::shared_ptr<std::uint8_t[]> owner(fresh, MallocBlock{});
  if (len_ != 0) std::memcpy(fresh, ptr_, len_);
  store_ = std::move(owner);
  store_size_ = needed;
  ptr_ = fresh;
  cap_ = needed;
}

void BytesMut::extend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(ptr_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void BytesMut::extend(std::string_view bytes) {
  extend(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void BytesMut::push_back(std::uint8_t byte) {
  reserve(1);
  ptr_[len_++] = byte;
}

BytesMut BytesMut::split_to(std::size_t n) {
  n = std::min(n, len_);
  BytesMut front;
  front.store_ = store_;
  front.store_size_ = store_size_;
  front.ptr_ = ptr_;
  front.len_ = n;
  front.cap_ = n;  // the front may not grow into the bytes that follow it
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
  return front;
}

void BytesMut::wipe() noexcept {
  if (store_ && store_.use_count() == 1) {
    sodium_memzero(store_.get(), store_size_);
    ptr_ = store_.get();
    cap_ = store_size_;
  } else if (ptr_ != nullptr && cap_ != 0) {
    sodium_memzero(ptr_, cap_);
  }
  len_ = 0;
}

void BytesMut::advance(std::size_t n) noexcept {
  n = std::min(n, len_);
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
}

}  // namespace zeb_common::bytes_codec
