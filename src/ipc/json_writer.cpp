/*
 * Builds JSON text in the one string that a Writer owns, turning texts, code points, integers,
 * floats and byte arrays into compact form. Methods ask for their worst-case size before they
 * append, so that growth goes through grow, where a secret writer wipes the old buffer before
 * giving it up. Apart from byte arrays and the flag of key, commas and nesting are left to the
 * caller.
 */
#include "src/ipc/json_writer.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "libs/platform/utf8.hpp"
#include "src/ipc/json_cursor.hpp"

namespace libquillmar::ipc::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// 0: copy, 1: two-character escape, 2: \u00XX, 3: non-ASCII (check UTF-8).
constexpr auto kEscapeClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 2;
  t['"'] = t['\\'] = t['\b'] = t['\f'] = t['\n'] = t['\r'] = t['\t'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 3;
  return t;
}();

char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    // Only bytes of class 1 are passed in, so what remains here is the tab.
    default: return 't';
  }
}

// True when one of the eight bytes needs a look: a quote, a backslash, a
// control character or a non-ASCII byte.
inline bool has_special_byte(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & high; };
  // Subtracting 0x20 sets the high bit of a byte below 0x20 (0x1F gives 0xFF, 0x20 gives 0), and
  // XOR turns a sought character into zero. A borrow may mark a wrong byte, but only above a real
  // match, so the answer for the whole word is exact.
  return ((v - ones * 0x20) & ~v & high) | has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\')) | (v & high);
}

// "0," .. "255," as text, for byte arrays.
struct ByteTexts {
  char text[256][4];
  std::uint8_t len[256];
  ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      auto r = std::to_chars(text[i], text[i] + 4, i);
      len[i] = static_cast<std::uint8_t>(r.ptr - text[i]);
    }
  }
};
const ByteTexts kByteTexts;

void append_f32(std::string& out, float v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  // Both zeros compare equal to 0, so only signbit can keep the minus of -0.0.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  append_shortest_layout(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), 13, -5);
}
}  // namespace

Writer::Writer(bool secret, std::size_t initial) : secret_(secret) { out_.reserve(initial); }

void Writer::grow(std::size_t n) {
  // Doubling keeps repeated appends cheap, but a larger request wins: capacity 128, size 120 and n
  // 200 give 320.
  std::size_t want = std::max(out_.capacity() * 2, out_.size() + n);
  if (!secret_) {
    out_.reserve(want);
    return;
  }
  std::string bigger;
  bigger.reserve(want);
  bigger.append(out_);
  // Stretching to full capacity does not reallocate, and it lets the wipe reach bytes beyond the
  // current size.
  out_.resize(out_.capacity());
  sodium_memzero(out_.data(), out_.size());
  out_.swap(bigger);
}

void Writer::str(std::string_view s) {
  const std::size_t n = s.size();
  // Worst case: every byte becomes a six-byte escape (a U+FFFD takes three
  // bytes for at least one input byte).
  reserve(n * 6 + 2);
  const std::size_t start = out_.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // The capacity was reserved above, so this does not reallocate past grow and its wipe; the
  // returned length then trims the unused worst-case room.
  out_.resize_and_overwrite(start + n * 6 + 2, [&](char* buf, std::size_t) {
    char* o = buf + start;
    *o++ = '"';
    std::size_t i = 0;
    while (i < n) {
      if (i + 8 <= n) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (!has_special_byte(v)) {
          std::memcpy(o, p + i, 8);
          o += 8;
          i += 8;
          continue;
        }
      } else {
        // The tail, padded with a plain letter.
        std::uint64_t v = 0x4141414141414141ull;
        std::memcpy(&v, p + i, n - i);
        if (!has_special_byte(v)) {
          std::memcpy(o, p + i, n - i);
          o += n - i;
          i = n;
          continue;
        }
      }
      // Handles one character, then the loop tries a whole window again from the new position.
      unsigned char c = p[i];
      switch (kEscapeClass[c]) {
        case 0:
          *o++ = static_cast<char>(c);
          ++i;
          continue;
        case 1:
          *o++ = '\\';
          *o++ = short_escape(c);
          ++i;
          continue;
        case 2:
          std::memcpy(o, "\\u00", 4);
          o[4] = kHex[c >> 4];
          o[5] = kHex[c & 15];
          o += 6;
          ++i;
          continue;
        default: {
          const auto step = ::sys::utf8_step(std::string_view(reinterpret_cast<const char*>(p + i), n - i), 0);
          if (step.valid) {
            std::memcpy(o, p + i, step.length);
            o += step.length;
            i += step.length;
            continue;
          }
          // One U+FFFD for each maximal prefix of a sequence that cannot be
          // completed (or for a byte that starts none).
          std::memcpy(o, kReplacement.data(), 3);
          o += 3;
          i += step.length;
        }
      }
    }
    *o++ = '"';
    return static_cast<std::size_t>(o - buf);
  });
}

void Writer::ch(char32_t c) {
  std::string tmp;
  // Surrogates and values above 0x10FFFF have no UTF-8 form, so they become U+FFFD; str then adds
  // quotes and escapes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    tmp = kReplacement;
  } else {
    append_utf8(tmp, static_cast<std::uint32_t>(c));
  }
  str(tmp);
}

void Writer::u64(std::uint64_t v) {
  reserve(20);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
  reserve(21);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f32(float v) {
  reserve(24);
  append_f32(out_, v);
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  reserve(2 + b.size() * 4);
  const std::size_t start = out_.size();
  out_.resize(start + 2 + b.size() * 4);
  char* o = out_.data() + start;
  *o++ = '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) *o++ = ',';
    // Copies four bytes whatever the length, then advances by the real one, so the next write
    // covers the excess. For {255, 255} the last copy ends at offset 9 of the 10 reserved.
    std::memcpy(o, kByteTexts.text[b[i]], 4);
    o += kByteTexts.len[b[i]];
  }
  *o++ = ']';
  out_.resize(static_cast<std::size_t>(o - out_.data()));
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

void wipe_text(std::string& s) noexcept {
  if (s.capacity() > 0) {
    // Growing to the capacity allocates nothing and exposes leftovers of earlier, longer contents
    // to the wipe.
    s.resize(s.capacity());
    sodium_memzero(s.data(), s.size());
  }
  s.clear();
}

}  // namespace libquillmar::ipc::json
