#pragma once
// The compact JSON writer of the IPC messages: one growing buffer, no
// whitespace, decimal integers, shortest 32-bit floats, the schema's escape
// rule, and U+FFFD in place of every byte sequence that is not UTF-8.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace libquillmar::ipc::json {

class Writer {
 public:
  // A secret writer wipes every buffer it outgrows (configuration pushes
  // carry the host's secret key).
  explicit Writer(bool secret = false, std::size_t initial = 128);

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void raw(char c) {
    reserve(1);
    out_.push_back(c);
  }
  void raw(std::string_view s) {
    reserve(s.size());
    out_.append(s);
  }
  void str(std::string_view s);
  // A member name known to need no escapes, with the "," before it if asked.
  void key(std::string_view k, bool comma) {
    reserve(k.size() + 4);
    if (comma) out_.push_back(',');
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  }
  void ch(char32_t c);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void boolean(bool v) { raw(v ? std::string_view("true") : std::string_view("false")); }
  void null() { raw(std::string_view("null")); }
  void f32(float v);
  void bytes(std::span<const std::uint8_t> b);

 private:
  void reserve(std::size_t n) {
    if (out_.capacity() - out_.size() < n) grow(n);
  }
  void grow(std::size_t n);

  std::string out_;
  bool secret_;
};

// The 32-bit float layout of the schema ("1.0", "12.5", "1e13", "null" for
// NaN and infinities).
std::string format_f32(float v);

// Wipes a text that held secret material and empties it.
void wipe_text(std::string& s) noexcept;

}  // namespace libquillmar::ipc::json
