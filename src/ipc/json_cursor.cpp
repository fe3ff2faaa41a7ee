/*
 * Reads JSON text in place with one cursor, pos_, that the methods move forward over text_.
 * Callers look at the next byte, pick the matching method, and get either a value or an error that
 * carries a byte position; format() turns that position into line and column. Strings without
 * escapes are returned as views into the text, while escaped ones are decoded into the shared
 * buffer scratch_, which the next escaped string overwrites. Values nobody wants are still checked
 * in full while being skipped. Buffers that held decoded text are zeroed when the cursor is
 * destroyed.
 */
#include "src/ipc/json_cursor.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "libs/platform/utf8.hpp"

namespace libquillmar::ipc::json {

namespace {

// Errors about content rather than syntax start without a position; format() then uses the place
// the cursor has reached.
Error schema(std::string message) { return Error{std::move(message), kUnsetPos, false}; }

// Byte classes inside a string: 0 plain, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
constexpr auto kStringClass = [] {
  // Built at compile time. Entries not set here stay 0, so 0x7F counts as plain: only bytes below
  // 0x20 are treated as control characters.
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 4;
  return t;
}();

constexpr const char* kControlText = "control character (\\u0000-\\u001F) found while parsing a string";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// scan_string and decode_escape treat kView and kInto alike and only ask about kBytes. That mode
// is the lenient one: raw control characters and unpaired surrogates pass instead of failing.
enum Mode { kView = 0, kInto = 1, kBytes = 2 };

// True when one of the eight bytes is a quote, a backslash, below 0x20 or
// not ASCII: the only bytes a string scan has to look at.
inline bool has_special_byte(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  // Finds a zero byte without a loop: 0x00 - 0x01 gives 0xFF, whose top bit survives both masks.
  // XOR with a repeated character turns a match into such a zero byte, so 0x22 ^ 0x22 marks a
  // quote.
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & high; };
  // Below 0x20 works by borrow: 0x1F - 0x20 gives 0xFF and is marked, 0x20 - 0x20 gives 0 and is
  // not. A borrow can also mark the neighbouring byte, but only when a real hit caused it. The
  // answer for the block as a whole stays right; the single bits must not be used to locate the
  // byte.
  return ((v - ones * 0x20) & ~v & high) | has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\')) | (v & high);
}

}  // namespace

Error invalid_type(std::string_view found, std::string_view expected) {
  return schema(fmt::format("invalid type: {}, expected {}", found, expected));
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return schema(fmt::format("invalid value: {}, expected {}", found, expected));
}
Error invalid_length(std::size_t count, std::string_view expected) {
  return schema(fmt::format("invalid length {}, expected {}", count, expected));
}
Error missing_field(std::string_view name) { return schema(fmt::format("missing field `{}`", name)); }
Error duplicate_field(std::string_view name) { return schema(fmt::format("duplicate field `{}`", name)); }
Error custom_error(std::string message) { return schema(std::move(message)); }

// The wording depends on the number of names: two give "`a` or `b`", three give "one of `a`, `b`,
// `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string s = fmt::format("unknown variant `{}`, expected ", name);
  if (names.size() == 1) {
    s += fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    s += fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      s += '`';
      s += names[i];
      s += '`';
    }
  }
  return schema(std::move(s));
}

std::string describe_string(std::string_view text) { return "string " + sys::quoted_for_display(text); }

// Rewrites scientific notation as plain decimals where the number is neither too large nor too
// small. sci has the form to_chars produces, such as "1.25e+01". kk is the place of the decimal
// point counted from the first digit; max_kk and min_kk bound the range written without an
// exponent.
void append_shortest_layout(std::string& out, std::string_view sci, int max_kk, int min_kk) {
  std::size_t i = 0;
  if (i < sci.size() && sci[i] == '-') {
    out += '-';
    ++i;
  }
  char digits[32];
  int n = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.' && n < 32) digits[n++] = sci[i];
  }
  int e = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to read.
  if (i < sci.size()) std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);
  std::string_view d(digits, static_cast<std::size_t>(n));
  // For "1.25e+01" the digits are 125, so n = 3, e = 1, kk = 2 and k = -1. A negative k means that
  // the decimal point falls inside or before the digits.
  int kk = e + 1;
  int k = kk - n;
  // Whole numbers: "2e+03" has n = 1, kk = 4 and k = 3, so three zeros are added and the result is
  // "2000.0". The ".0" keeps it recognisable as a float.
  if (k >= 0 && kk <= max_kk) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    // The point falls between the digits: 125 with kk = 2 becomes "12.5".
    out += ".0";
  } else if (kk >= 1 && kk <= max_kk) {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    // Small fractions: "1.5e-03" has kk = -2, so two zeros go between the point and the digits,
    // giving "0.0015".
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk <= 0 && kk >= min_kk) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    // Outside the range the exponent form stays, without a plus sign or padding: "1.5e+20" becomes
    // "1.5e20".
    out += d[0];
    if (n > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_f64_shortest(double value) {
  // Zero is settled before to_chars so that the sign of negative zero is kept. NaN and infinities
  // have to leave early too, because the layout step expects digits.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string out;
  // With these bounds 1e15 (kk = 16) prints as "1000000000000000.0" and 1e16 as "1e16". At the
  // small end 1e-5 (kk = -4) prints as "0.00001" and 1e-6 as "1e-6".
  append_shortest_layout(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), 16, -4);
  return out;
}

std::string describe_float(double value) { return fmt::format("floating point `{}`", format_f64_shortest(value)); }

std::string Number::describe() const {
  switch (kind) {
    case Kind::U64: return fmt::format("integer `{}`", u);
    case Kind::I64: return fmt::format("integer `{}`", i);
    case Kind::F64: break;
  }
  return describe_float(f);
}

// Returns 0 for a malformed sequence and also for one cut off by avail, so callers must treat 0 as
// an error and not as a step width.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
  const auto step = ::sys::utf8_step(std::string_view(reinterpret_cast<const char*>(p), avail), 0);
  return step.valid ? step.length : 0;
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are left out, so the two bytes C3 A9 count as
  // one. The count is meaningful only for well-formed UTF-8.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The text must be well-formed UTF-8: the bytes after the first are read without a length check.
// Empty text gives 0, the same as a leading U+0000. For C3 A9 the result is (3 << 6) | 0x29 =
// 0xE9.
char32_t first_scalar(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty()) return 0;
  unsigned char c = p[0];
  if (c < 0x80) return c;
  if (c < 0xE0) return static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F));
  if (c < 0xF0) return static_cast<char32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
  return static_cast<char32_t>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F));
}

// Surrogates are not refused but written as three bytes, D800 as ED A0 80. decode_escape depends
// on this in kBytes mode.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  // sodium_memzero is used because a plain memset before the buffer is dropped may be optimised
  // away. It has to come before clear(), which sets the size to 0.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

Cursor::~Cursor() {
  // Scratch buffers may have held texts of a configuration push (secret key).
  if (scratch_high_ > 0) {
    // Growing to the capacity does not reallocate but makes the size cover the whole block. The
    // zeroing therefore also reaches bytes left behind by an earlier, longer text.
    scratch_.resize(scratch_.capacity());
    sodium_memzero(scratch_.data(), scratch_.size());
  }
  if (!bytes_.empty() || bytes_.capacity() > 0) {
    bytes_.resize(bytes_.capacity());
    sodium_memzero(bytes_.data(), bytes_.size());
  }
}

Error Cursor::syntax_error(std::string_view message) const {
  // Counts the offending byte as already read, which makes the column of the message start at 1:
  // for a bad byte at index 3 of the first line the position is 4 and the column 4. At the end of
  // the text there is no such byte, so the position is the size.
  std::size_t p = pos_ < text_.size() ? pos_ + 1 : text_.size();
  return Error{std::string(message), p, true};
}

Error Cursor::syntax_error_here(std::string_view message) const {
  // The position is the number of bytes read so far, without the one under the cursor. It suits
  // errors at the end of the text or just after a complete token.
  return Error{std::string(message), std::min(pos_, text_.size()), true};
}

std::string Cursor::format(const Error& e) const {
  std::size_t p = e.pos == kUnsetPos ? pos_ : e.pos;
  if (p > text_.size()) p = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < p; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", e.message, line, p - line_start);
}

// Opens one nesting level and steps over the bracket. The unit taken from budget_ is given back
// when the level is refused, so a failed call leaves both the budget and the position unchanged.
// deepest_ keeps the greatest depth reached.
Status Cursor::enter() {
  if (--budget_ == 0) {
    ++budget_;
    return fail(syntax_error("recursion limit exceeded"));
  }
  const auto depth = static_cast<std::size_t>(kNestingBudget - budget_);
  if (depth > deepest_) deepest_ = depth;
  ++pos_;
  return {};
}

// Does not look past the word: for "nullx" it succeeds and the x is left for the next step. A
// wrong letter is reported where it stands, so "nulx" fails at position 4.
Status Cursor::literal(std::string_view word) {
  ++pos_;  // first letter, already checked by the caller
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return fail(syntax_error_here("EOF while parsing a value"));
    if (text_[pos_] != word[i]) return fail(syntax_error("expected ident"));
    ++pos_;
  }
  return {};
}

// The cursor must be on a minus sign or a digit, since the first byte is read without a bounds
// check. The grammar is checked by hand first and the value computed afterwards, because
// from_chars has its own idea of what a number looks like.
Result<Number> Cursor::number() {
  const std::size_t start = pos_;
  bool neg = false;
  if (text_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  auto digit = [&](std::size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
  if (pos_ >= text_.size()) return fail(syntax_error_here("EOF while parsing a value"));
  std::uint64_t mag = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (digit(pos_)) return fail(syntax_error("invalid number"));
  } else if (digit(pos_)) {
    while (digit(pos_)) {
      unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      // Tests mag * 10 + d against the limit without computing it. With mag = 1844674407370955161
      // a 5 still fits and gives the largest 64-bit value, while a 6 sets overflow. The digits are
      // still consumed afterwards so that the whole number is read.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++pos_;
    }
  } else {
    return fail(syntax_error("invalid number"));
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return fail(syntax_error_here("EOF while parsing a value"));
    if (!digit(pos_)) return fail(syntax_error("invalid number"));
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return fail(syntax_error_here("EOF while parsing a value"));
    if (!digit(pos_)) return fail(syntax_error("invalid number"));
    while (digit(pos_)) ++pos_;
  }
  Number n;
  // Integers that do not fit are not an error; they fall through and are read as floating point,
  // with the loss of precision that brings.
  if (!is_float && !overflow) {
    if (!neg) {
      n.kind = Number::Kind::U64;
      n.u = mag;
      return n;
    }
    // The magnitude may be 2^63 itself, because -9223372036854775808 fits a signed 64-bit integer.
    // The unsigned subtraction wraps to the right bit pattern where negating a signed value would
    // overflow.
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::I64;
      n.i = static_cast<std::int64_t>(0 - mag);
      return n;
    }
    // "-0" is a float (negative zero).
  }
  n.kind = Number::Kind::F64;
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  auto r = std::from_chars(b, e, n.f);
  // from_chars gives the same code for values too large and too small and leaves n.f untouched, so
  // the text is read once more to find the order of magnitude.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent.
    long long exp10 = 0;
    const char* p = b + (neg ? 1 : 0);
    bool seen_nonzero = false;
    long long int_digits = 0;
    long long lead_frac_zeros = 0;
    while (p < e && *p >= '0' && *p <= '9') {
      if (*p != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
      ++p;
    }
    if (p < e && *p == '.') {
      ++p;
      while (p < e && *p >= '0' && *p <= '9') {
        if (!seen_nonzero) {
          if (*p == '0')
            ++lead_frac_zeros;
          else
            seen_nonzero = true;
        }
        ++p;
      }
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool eneg = false;
      if (*p == '+' || *p == '-') eneg = *p++ == '-';
      while (p < e && *p >= '0' && *p <= '9') {
        // Stops growing after nine digits, so an absurdly long exponent cannot overflow the
        // variable while its sign and rough size still decide the case.
        if (exp10 < 100000000) exp10 = exp10 * 10 + (*p - '0');
        ++p;
      }
      if (eneg) exp10 = -exp10;
    }
    // Roughly the place of the decimal point: "1e400" gives 1 + 400 = 401 and is refused,
    // "0.001e-400" gives -2 - 400 = -402 and becomes zero.
    long long magnitude = (int_digits > 0 ? int_digits : -lead_frac_zeros) + exp10;
    if (seen_nonzero && magnitude > 0) return fail(syntax_error_here("number out of range"));
    // An underflow is accepted as zero and keeps its sign.
    n.f = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return fail(syntax_error_here("invalid number"));
  }
  return n;
}

// The cursor is on the first digit, after the u, and ends behind the fourth. Both letter cases are
// accepted, so "00e9" and "00E9" give 0xE9. A text that ends early and a wrong digit are reported
// differently.
Result<std::uint32_t> Cursor::hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail(syntax_error_here("EOF while parsing a string"));
    int h = hex_value(static_cast<unsigned char>(text_[pos_]));
    if (h < 0) return fail(syntax_error("invalid escape"));
    v = (v << 4) | static_cast<std::uint32_t>(h);
    ++pos_;
  }
  return v;
}

// The backslash is under the cursor.
Status Cursor::decode_escape(int mode, std::string& dst) {
  // Appends the decoded bytes to dst and leaves the cursor behind the escape. A surrogate pair
  // takes up two escapes and is consumed in one call.
  ++pos_;
  if (pos_ >= text_.size()) return fail(syntax_error_here("EOF while parsing a string"));
  char c = text_[pos_];
  switch (c) {
    case '"':
      dst += '"';
      ++pos_;
      return {};
    case '\\':
      dst += '\\';
      ++pos_;
      return {};
    case '/':
      dst += '/';
      ++pos_;
      return {};
    case 'b':
      dst += '\b';
      ++pos_;
      return {};
    case 'f':
      dst += '\f';
      ++pos_;
      return {};
    case 'n':
      dst += '\n';
      ++pos_;
      return {};
    case 'r':
      dst += '\r';
      ++pos_;
      return {};
    case 't':
      dst += '\t';
      ++pos_;
      return {};
    case 'u': break;
    default: return fail(syntax_error("invalid escape"));
  }
  ++pos_;
  auto n = hex4();
  if (!n) return fail(std::move(n.error()));
  std::uint32_t cp = *n;
  // Each pass judges one code unit. A second pass happens only in kBytes mode, when a leading
  // surrogate is followed by an escape that does not complete the pair.
  for (;;) {
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (mode != kBytes) return fail(syntax_error_here("lone leading surrogate in hex escape"));
      append_utf8(dst, cp);
      return {};
    }
    if (cp < 0xD800 || cp > 0xDBFF) {
      append_utf8(dst, cp);
      return {};
    }
    // A leading surrogate: a trailing one must follow as another \u escape.
    if (pos_ >= text_.size()) return fail(syntax_error_here("EOF while parsing a string"));
    // No second escape follows. kBytes keeps the lone surrogate; the other modes fail, and a text
    // that ends right after the backslash is reported as cut short rather than as a bad escape.
    if (text_[pos_] != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') {
      if (mode == kBytes) {
        append_utf8(dst, cp);
        return {};
      }
      if (text_[pos_] == '\\' && pos_ + 1 >= text_.size()) {
        return fail(syntax_error_here("EOF while parsing a string"));
      }
      return fail(syntax_error("unexpected end of hex escape"));
    }
    pos_ += 2;
    auto n2 = hex4();
    if (!n2) return fail(std::move(n2.error()));
    if (*n2 >= 0xDC00 && *n2 <= 0xDFFF) {
      // Joins the two halves, ten bits each: for D83D and DE00, (0x3D << 10) | 0x200 is 0xF600,
      // and adding 0x10000 gives U+1F600.
      append_utf8(dst, 0x10000 + (((cp - 0xD800) << 10) | (*n2 - 0xDC00)));
      return {};
    }
    if (mode != kBytes) return fail(syntax_error_here("lone leading surrogate in hex escape"));
    append_utf8(dst, cp);
    // The second unit may itself begin a pair: in kBytes mode D800, D83D, DE00 yields the lone
    // D800 followed by U+1F600.
    cp = *n2;  // judged on its own
  }
}

// The returned view points into text_ when the string has no escapes and into scratch_ otherwise;
// the latter lasts only until the next escaped string is scanned. out and bytes may be null and
// receive copies that do not depend on either.
Result<std::string_view> Cursor::scan_string(int mode, std::string* out, std::vector<std::uint8_t>* bytes) {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  // Start of the raw bytes not yet copied to scratch_. For ab\ncd the "ab" is copied at the
  // backslash, the newline is appended by decode_escape, and "cd" follows at the closing quote.
  std::size_t run = start;
  bool escaped = false;
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  while (pos_ < size) {
    if (pos_ + 8 <= size) {
      std::uint64_t v;
      // memcpy reads eight bytes from any alignment. A block with a special byte, or fewer than
      // eight bytes left, goes through the single-byte path below.
      std::memcpy(&v, data + pos_, 8);
      if (!has_special_byte(v)) {
        pos_ += 8;
        continue;
      }
    }
    unsigned char c = data[pos_];
    switch (kStringClass[c]) {
      case 0: ++pos_; continue;
      case 1: {
        std::string_view result;
        if (!escaped) {
          result = text_.substr(start, pos_ - start);
        } else {
          scratch_.append(text_.data() + run, pos_ - run);
          // The destructor wipes scratch_ when this mark is above zero.
          if (scratch_.size() > scratch_high_) scratch_high_ = scratch_.size();
          result = scratch_;
        }
        ++pos_;
        if (out) out->assign(result);
        if (bytes) bytes->assign(result.begin(), result.end());
        return result;
      }
      case 2:
        if (!escaped) {
          escaped = true;
          // Decoded texts never exceed what is left of the message: one
          // reservation, so no partial copy is left behind by a reallocation.
          if (scratch_.capacity() < size - start) scratch_.reserve(size - start);
          scratch_.clear();
        }
        scratch_.append(text_.data() + run, pos_ - run);
        if (auto s = decode_escape(mode, scratch_); !s) return fail(std::move(s.error()));
        run = pos_;
        continue;
      case 3:
        if (mode != kBytes) return fail(syntax_error(kControlText));
        ++pos_;
        continue;
      default: {
        // Malformed UTF-8 is refused in all modes, kBytes included.
        std::size_t len = utf8_sequence_length(data + pos_, size - pos_);
        if (len == 0) return fail(syntax_error("invalid unicode code point"));
        pos_ += len;
        continue;
      }
    }
  }
  return fail(syntax_error_here("EOF while parsing a string"));
}

Status Cursor::string_bytes(std::vector<std::uint8_t>& out) {
  auto r = scan_string(kBytes, nullptr, &out);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Applies the same rules as scan_string outside kBytes mode, but keeps nothing. Escapes are
// decoded into a local sink only to check them, so scratch_ is untouched and a view returned
// earlier stays valid.
Status Cursor::skip_string() {
  ++pos_;
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  std::string sink;
  while (pos_ < size) {
    unsigned char c = data[pos_];
    switch (kStringClass[c]) {
      case 0: ++pos_; continue;
      case 1: ++pos_; return {};
      case 2:
        sink.clear();
        if (auto s = decode_escape(kView, sink); !s) return s;
        continue;
      case 3: return fail(syntax_error(kControlText));
      default: {
        std::size_t len = utf8_sequence_length(data + pos_, size - pos_);
        if (len == 0) return fail(syntax_error("invalid unicode code point"));
        pos_ += len;
        continue;
      }
    }
  }
  return fail(syntax_error_here("EOF while parsing a string"));
}

// For [1,{"a":2}] the list is pushed, 1 is read, the comma asks for another value, the object is
// pushed with its key already read, 2 completes it, and the two closing brackets empty the stack.
// The cursor then stands right behind the value.
Status Cursor::skip_value() {
  // Open containers as a stack of bytes of our own: depth costs memory, not
  // call stack, and no budget.
  std::string stack;
  for (;;) {
    // A value is expected here.
    int c = peek_ws();
    // Stays true for scalars and empty containers. A container with content clears it, and the
    // loop goes back to read its first element.
    bool complete = true;
    switch (c) {
      case -1: return fail(syntax_error_here("EOF while parsing a value"));
      case '"':
        if (auto s = skip_string(); !s) return s;
        break;
      case 'n':
        if (auto s = literal("null"); !s) return s;
        break;
      case 't':
        if (auto s = literal("true"); !s) return s;
        break;
      case 'f':
        if (auto s = literal("false"); !s) return s;
        break;
      case '[':
        // The level is the number of open containers plus this one, so empty containers, which are
        // never pushed, are counted as well.
        note_skipped_level(stack.size() + 1);
        ++pos_;
        if (peek_ws() == ']') {
          ++pos_;
        } else {
          stack.push_back('[');
          complete = false;
        }
        break;
      case '{': {
        note_skipped_level(stack.size() + 1);
        ++pos_;
        int d = peek_ws();
        if (d == '}') {
          ++pos_;
          break;
        }
        if (d == -1) return fail(syntax_error_here("EOF while parsing an object"));
        if (d != '"') return fail(syntax_error("key must be a string"));
        // The key and colon are consumed before the object is pushed, so the top of the loop can
        // expect a value in lists and objects alike.
        if (auto s = skip_string(); !s) return s;
        if (auto s = map_colon(); !s) return s;
        stack.push_back('{');
        complete = false;
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          // The value is dropped but not the check: a skipped 1e400 still fails as out of range.
          if (auto n = number(); !n) return fail(std::move(n.error()));
          break;
        }
        return fail(syntax_error("expected value"));
    }
    if (!complete) continue;
    // Close containers until one wants another element.
    bool next_value = false;
    // One pass per closing bracket: after the last element of nested containers several may close
    // in a row before a comma asks for more or the stack runs empty.
    while (!stack.empty() && !next_value) {
      int d = peek_ws();
      if (stack.back() == '[') {
        if (d == ',') {
          ++pos_;
          int e = peek_ws();
          if (e == ']') return fail(syntax_error("trailing comma"));
          if (e == -1) return fail(syntax_error_here("EOF while parsing a value"));
          next_value = true;
        } else if (d == ']') {
          ++pos_;
          stack.pop_back();
        } else if (d == -1) {
          return fail(syntax_error_here("EOF while parsing a list"));
        } else {
          return fail(syntax_error("expected `,` or `]`"));
        }
      } else {
        if (d == ',') {
          ++pos_;
          int e = peek_ws();
          if (e == '}') return fail(syntax_error("trailing comma"));
          if (e == -1) return fail(syntax_error_here("EOF while parsing a value"));
          if (e != '"') return fail(syntax_error("key must be a string"));
          if (auto s = skip_string(); !s) return s;
          if (auto s = map_colon(); !s) return s;
          next_value = true;
        } else if (d == '}') {
          ++pos_;
          stack.pop_back();
        } else if (d == -1) {
          return fail(syntax_error_here("EOF while parsing an object"));
        } else {
          return fail(syntax_error("expected `,` or `}`"));
        }
      }
    }
    if (!next_value) return {};
  }
}

// Scalars are read to their end before the complaint is made, so a malformed one is reported as a
// syntax error and not as a wrong type. For a list or an object the opening bracket alone decides
// and its content is not examined.
Error Cursor::invalid_type_here(std::string_view expected) {
  int c = peek_ws();
  switch (c) {
    case -1: return syntax_error_here("EOF while parsing a value");
    case 'n':
      if (auto s = literal("null"); !s) return s.error();
      return fixed(invalid_type("null", expected));
    case 't':
      if (auto s = literal("true"); !s) return s.error();
      return fixed(invalid_type("boolean `true`", expected));
    case 'f':
      if (auto s = literal("false"); !s) return s.error();
      return fixed(invalid_type("boolean `false`", expected));
    case '"': {
      auto v = string_view();
      if (!v) return v.error();
      return fixed(invalid_type(describe_string(*v), expected));
    }
    case '[': return fixed(invalid_type("sequence", expected));
    case '{': return fixed(invalid_type("map", expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = number();
        if (!n) return n.error();
        return fixed(invalid_type(n->describe(), expected));
      }
      return syntax_error("expected value");
  }
}

// c is the byte under the cursor, or -1 at the end of the text, and where tells what came before
// it. After a comma anything but a closing bracket is taken as the end of the text.
Error Cursor::seq_error(int c, int where) const {
  if (where == kAfterComma) {
    if (c == ']') return syntax_error("trailing comma");
    return syntax_error_here("EOF while parsing a value");
  }
  if (c == -1) return syntax_error_here("EOF while parsing a list");
  return syntax_error("expected `,` or `]`");
}

// Called when the caller wants no more elements. If the list goes on, as [1,2] does for a reader
// of one element, the error is "trailing characters"; a comma directly before the bracket gets its
// own message.
Status Cursor::seq_end() {
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return fail(syntax_error("trailing comma"));
    return fail(syntax_error("trailing characters"));
  }
  if (c == -1) return fail(syntax_error_here("EOF while parsing a list"));
  return fail(syntax_error("trailing characters"));
}

// The same stray byte is named differently by place: at the start or after a comma a key was due,
// while after a finished entry a comma or closing brace was.
Error Cursor::map_error(int c, int where) const {
  if (where == kAfterComma) {
    if (c == '}') return syntax_error("trailing comma");
    if (c == -1) return syntax_error_here("EOF while parsing a value");
    return syntax_error("key must be a string");
  }
  if (c == -1) return syntax_error_here("EOF while parsing an object");
  if (where == kFirst) return syntax_error("key must be a string");
  return syntax_error("expected `,` or `}`");
}

Error Cursor::colon_error() const {
  // Looks at pos_ directly, so whitespace before the expected colon has to be skipped already.
  if (pos_ >= text_.size()) return syntax_error_here("EOF while parsing an object");
  return syntax_error("expected `:`");
}

// The counterpart of seq_end() for objects: entries beyond those the caller read are refused, not
// skipped.
Status Cursor::map_end() {
  int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == '}') return fail(syntax_error("trailing comma"));
    return fail(syntax_error("trailing characters"));
  }
  if (c == -1) return fail(syntax_error_here("EOF while parsing an object"));
  return fail(syntax_error("trailing characters"));
}

}  // namespace libquillmar::ipc::json
