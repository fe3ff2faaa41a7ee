#pragma once
// The pull reader under the IPC message readers: a cursor over one JSON text
// with the nesting budget shared by the whole message, the three string modes
// (names compared in place, validated texts, raw byte buffers), number
// classification, an iterative validating skipper, and the error values with
// their positions. Both reading roads (tag first and content first) use it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libquillmar::ipc::json {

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
  int peek_ws() {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      return c;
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

  // Literals: the first letter is under the cursor.
  Status literal(std::string_view word);
  // Numbers: "-" or a digit is under the cursor.
  Result<Number> number();

  // Strings: the opening quote is under the cursor. A view is valid until the
  // next string call (it may live in the scratch buffer).
  Result<std::string_view> string_view();
  Status string_into(std::string& out);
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
  Result<bool> seq_next(bool& first);
  // The closing check of an array: consumes "]".
  Status seq_end();
  // Objects: true when a member name follows (the cursor is at its quote);
  // false at "}", which is left for map_end.
  Result<bool> map_next(bool& first);
  Status map_colon();
  Status map_end();

  // Growable scratch for byte lists; wiped when the cursor goes away.
  std::vector<std::uint8_t>& byte_scratch() { return bytes_; }

  // Counts lenient fields that fell back to their empty value.
  std::size_t defaulted_fields = 0;

 private:
  Result<std::string_view> scan_string(int mode, std::string* out, std::vector<std::uint8_t>* bytes);
  Status skip_string();
  Status decode_escape(int mode, std::string& dst);
  Result<std::uint32_t> hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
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

// Counts Unicode scalar values of valid UTF-8.
std::size_t count_scalars(std::string_view s);
// Decodes the single scalar of a one-character text.
char32_t first_scalar(std::string_view s);
// Encodes a scalar (or a lone surrogate, for byte buffers) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace libquillmar::ipc::json
