#pragma once
// The pull reader under the IPC message readers: a cursor over one JSON text
// with the nesting budget shared by the whole message, the three string modes
// (names compared in place, validated texts, raw byte buffers), number
// classification, an iterative validating skipper, and the error values with
// their positions. Both reading roads (tag first and content first) use it.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace libquillmar::ipc::json {

// The cursor's steps on the usual path are inlined into the readers; their
// error paths are not.
#define QM_JSON_HOT [[gnu::always_inline]] inline

inline constexpr std::size_t kUnsetPos = static_cast<std::size_t>(-1);
inline constexpr int kNestingBudget = 128;

// One reading error: the message text and the byte offset where reading
// stopped. Schema errors are created unpositioned and get the position of the
// reader when the enclosing value gives up (Cursor::fix).
struct Error {
  std::string message;
  std::size_t pos = kUnsetPos;
  bool syntax = false;  // a JSON syntax error (never swallowed by lenient fields)
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Schema error texts (unpositioned).
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t count, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error custom_error(std::string message);

// Descriptions of found values, as the error texts show them.
std::string describe_string(std::string_view text);
std::string describe_float(double value);  // "floating point `1.5`"
// The shortest decimal of a double in the description layout ("1.0", "0.5",
// "1e21", "1.8446744073709552e19").
std::string format_f64_shortest(double value);

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string describe() const;  // "integer `5`", "floating point `-0.0`"
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= text_.size(); }

  // Skips whitespace and returns the next byte (not consumed), or -1 at the end.
  QM_JSON_HOT int peek_ws() {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // Whitespace is four bytes at or below the space.
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void bump() { ++pos_; }

  // A syntax error found at the byte under the cursor: positioned just after
  // it, or at the end of the text.
  Error syntax_error(std::string_view message) const;
  // A syntax error positioned at the cursor.
  Error syntax_error_here(std::string_view message) const;
  // Gives an unpositioned error the cursor's position.
  void fix(Error& e) const {
    if (e.pos == kUnsetPos) e.pos = pos_;
  }
  Error fixed(Error e) const {
    fix(e);
    return e;
  }
  // "<message> at line L column C".
  std::string format(const Error& e) const;

  // Nesting budget. `enter` is called on "[" or "{" and consumes it.
  Status enter();
  void leave() { ++budget_; }
  int budget() const { return budget_; }
  // The deepest nesting of arrays and objects met so far, the outer value at
  // level 1; values skipped under unknown members count too.
  std::size_t deepest() const { return deepest_; }

  // Literals: the first letter is under the cursor.
  Status literal(std::string_view word);
  // Numbers: "-" or a digit is under the cursor.
  Result<Number> number();

  // Strings: the opening quote is under the cursor. A view is valid until the
  // next string call (it may live in the scratch buffer).
  QM_JSON_HOT Result<std::string_view> string_view() {
    const std::size_t end = plain_string_end();
    if (end != kUnsetPos) {
      std::string_view v = text_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return v;
    }
    return scan_string(kModeView, nullptr, nullptr);
  }
  QM_JSON_HOT Status string_into(std::string& out) {
    const std::size_t end = plain_string_end();
    if (end != kUnsetPos) {
      out.clear();
      out.append(text_.data() + pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return {};
    }
    auto r = scan_string(kModeInto, &out, nullptr);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // Raw mode: bytes after escape resolution, control characters and lone
  // surrogates (as their three UTF-8 bytes) allowed.
  Status string_bytes(std::vector<std::uint8_t>& out);

  // Skips one whole value of any kind and depth without using the budget.
  Status skip_value();

  // The invalid-type error for the value ahead: scalars are consumed and
  // described; "[" and "{" are described without being consumed. A syntax
  // problem met while describing is returned instead.
  Error invalid_type_here(std::string_view expected);

  // Arrays: after "[" (first = true) or after an element. True when an element
  // follows (the cursor is at it); false at "]", which is left for seq_end.
  QM_JSON_HOT Result<bool> seq_next(bool& first) {
    int c = peek_ws();
    if (c == ']') return false;
    if (first) {
      first = false;
      if (c != -1) return true;
      return std::unexpected(seq_error(c, kFirst));
    }
    if (c == ',') {
      ++pos_;
      int d = peek_ws();
      if (d != ']' && d != -1) return true;
      return std::unexpected(seq_error(d, kAfterComma));
    }
    return std::unexpected(seq_error(c, kAfterMember));
  }
  // The closing check of an array: consumes "]".
  Status seq_end();
  // Objects: true when a member name follows (the cursor is at its quote);
  // false at "}", which is left for map_end.
  QM_JSON_HOT Result<bool> map_next(bool& first) {
    int c = peek_ws();
    if (c == '}') return false;
    if (first) {
      first = false;
      if (c == '"') return true;
      return std::unexpected(map_error(c, kFirst));
    }
    if (c == ',') {
      ++pos_;
      int d = peek_ws();
      if (d == '"') return true;
      return std::unexpected(map_error(d, kAfterComma));
    }
    return std::unexpected(map_error(c, kAfterMember));
  }
  QM_JSON_HOT Status map_colon() {
    if (peek_ws() == ':') {
      ++pos_;
      return {};
    }
    return std::unexpected(colon_error());
  }
  Status map_end();

  // Growable scratch for byte lists; wiped when the cursor goes away.
  std::vector<std::uint8_t>& byte_scratch() { return bytes_; }

  // Counts lenient fields that fell back to their empty value.
  std::size_t defaulted_fields = 0;

 private:
  static constexpr int kModeView = 0;
  static constexpr int kModeInto = 1;
  static constexpr int kModeBytes = 2;
  // The position of the closing quote of the string whose opening quote is
  // under the cursor when no byte in between needs a look (an escape, a
  // control character or a non-ASCII byte); kUnsetPos otherwise.
  QM_JSON_HOT std::size_t plain_string_end() const {
    const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    std::size_t p = pos_ + 1;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (p + 16 <= size) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
      // Signed: the non-ASCII bytes are below the space too.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        p += static_cast<std::size_t>(std::countr_zero(mask));
        return data[p] == '"' ? p : kUnsetPos;
      }
      p += 16;
    }
#endif
    for (; p < size; ++p) {
      const unsigned char c = data[p];
      if (c == '"') return p;
      if (c == '\\' || c < 0x20 || c >= 0x80) return kUnsetPos;
    }
    return kUnsetPos;
  }
  // Where a separator check stands: before the first element or member,
  // after a comma, or after an element or member.
  static constexpr int kFirst = 0;
  static constexpr int kAfterComma = 1;
  static constexpr int kAfterMember = 2;
  Error seq_error(int c, int where) const;
  Error map_error(int c, int where) const;
  Error colon_error() const;
  Result<std::string_view> scan_string(int mode, std::string* out, std::vector<std::uint8_t>* bytes);
  Status skip_string();
  // A container opened `open` levels below the current one while skipping.
  void note_skipped_level(std::size_t open) {
    const std::size_t depth = static_cast<std::size_t>(kNestingBudget - budget_) + open;
    if (depth > deepest_) deepest_ = depth;
  }
  Status decode_escape(int mode, std::string& dst);
  Result<std::uint32_t> hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  std::size_t deepest_ = 0;
  std::string scratch_;
  std::size_t scratch_high_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// RAII return of one budget unit taken by Cursor::enter.
class Depth {
 public:
  explicit Depth(Cursor& c) : c_(c) {}
  ~Depth() { c_.leave(); }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;

 private:
  Cursor& c_;
};

// Finishes a container whose body gave `r`: runs the closing check (its error
// counts only when the body succeeded) and positions an unpositioned error.
template <class T>
Result<T> finish_seq(Cursor& c, Result<T> r) {
  auto end = c.seq_end();
  if (!r) {
    c.fix(r.error());
    return r;
  }
  if (!end) return fail(std::move(end.error()));
  return r;
}
template <class T>
Result<T> finish_map(Cursor& c, Result<T> r) {
  auto end = c.map_end();
  if (!r) {
    c.fix(r.error());
    return r;
  }
  if (!end) return fail(std::move(end.error()));
  return r;
}

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the bytes there
// do not start one.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail);
// Lays out a number given in scientific form by std::to_chars ("1.5e-07") as
// the shortest decimal: integral values up to max_kk digits get ".0", values
// whose decimal exponent kk lies in [min_kk, max_kk] are written plainly, the
// rest with an exponent.
void append_shortest_layout(std::string& out, std::string_view sci, int max_kk, int min_kk);

// The expecting text of an unsigned count of the machine word.
inline constexpr std::string_view kCountKind = "size_t";

// The expecting text of each integer width.
template <class T>
inline constexpr std::string_view int_kind = [] {
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}();

// The nearest float, sign kept. Beyond the float range after rounding (from
// FLT_MAX plus half a unit in the last place on) the result is an infinity:
// a plain conversion of such a double is undefined. Both reading roads narrow
// with this, so they agree on every value.
inline float narrow_to_f32(double d) {
  constexpr double kHalfUlpAboveMax = 0x1.ffffffp127;
  constexpr float kMax = std::numeric_limits<float>::max();
  if (!std::isfinite(d)) return static_cast<float>(d);
  if (std::fabs(d) >= kHalfUlpAboveMax) {
    return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  // Between FLT_MAX and the halfway point the nearest float is FLT_MAX itself.
  if (std::fabs(d) > static_cast<double>(kMax)) return d < 0 ? -kMax : kMax;
  return static_cast<float>(d);
}

// Wipes and empties a byte string (a key half, say).
void wipe(std::vector<std::uint8_t>& bytes) noexcept;

// Empties a value that a failed read may have filled in part; byte strings
// are wiped first.
template <class T>
void discard(T& v) {
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    wipe(v);
  } else if constexpr (requires {
                         v.first;
                         v.second;
                       }) {
    discard(v.first);
    discard(v.second);
  } else {
    v = T{};
  }
}

// Counts Unicode scalar values of valid UTF-8.
std::size_t count_scalars(std::string_view s);
// Decodes the single scalar of a one-character text.
char32_t first_scalar(std::string_view s);
// Encodes a scalar (or a lone surrogate, for byte buffers) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace libquillmar::ipc::json
