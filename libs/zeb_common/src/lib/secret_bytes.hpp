/*
 * Holds bytes in a vector and zeroes them before the memory is reused or freed. Assignments wipe
 * the old content first, moves pass the buffer on and leave the source empty, and the destructor
 * wipes what remains. Equality compares contents without revealing where they differ.
 */
#pragma once
// Owned bytes that are wiped (sodium_memzero) when released or overwritten:
// session keys, key-exchange keys and copies of the host secret key.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zeb_common {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> data) : bytes_(data.begin(), data.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    // Without this test, self-assignment would wipe the bytes before copying them.
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // Zeroes the content and empties the buffer.
  void wipe() noexcept {
    // Zeroing must come before clear, which only sets the size to 0 and would leave the bytes in
    // memory.
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    // sodium_memcmp takes the same time wherever the bytes differ; a length mismatch returns
    // early.
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  // No member hands out the vector itself: growing it from outside could free the old block
  // without zeroing it.
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zeb_common
