#pragma once
// The general value readers of the direct road: each kind of field with the
// values it accepts, its range and its expecting text, plus the shapes built
// from them (tuples, lists, struct objects, lenient fields, unions in the
// envelope form and in the name form). Payload readers are built from these.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/ipc/content_read.hpp"
#include "src/ipc/data_names.hpp"
#include "src/ipc/json_cursor.hpp"

namespace libquillmar::ipc::json {

inline bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

inline Result<bool> read_bool(Cursor& c) {
  int ch = c.peek_ws();
  if (ch == 't') {
    if (auto s = c.literal("true"); !s) return fail(std::move(s.error()));
    return true;
  }
  if (ch == 'f') {
    if (auto s = c.literal("false"); !s) return fail(std::move(s.error()));
    return false;
  }
  return fail(c.invalid_type_here("a boolean"));
}

template <class T>
Result<T> read_int(Cursor& c, std::string_view kind) {
  int ch = c.peek_ws();
  if (!starts_number(ch)) return fail(c.invalid_type_here(kind));
  auto n = c.number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n->u);
      return fail(c.fixed(invalid_value(n->describe(), kind)));
    case Number::Kind::I64:
      if constexpr (std::is_signed_v<T>) {
        if (n->i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n->i);
      }
      return fail(c.fixed(invalid_value(n->describe(), kind)));
    case Number::Kind::F64: break;
  }
  return fail(c.fixed(invalid_type(n->describe(), kind)));
}

inline constexpr std::string_view kCountKind = "size_t";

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

// A 32-bit float: floats are read as doubles and narrowed, integers converted.
inline Result<float> read_f32(Cursor& c) {
  int ch = c.peek_ws();
  if (!starts_number(ch)) return fail(c.invalid_type_here("f32"));
  auto n = c.number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::U64: return static_cast<float>(n->u);
    case Number::Kind::I64: return static_cast<float>(n->i);
    case Number::Kind::F64: break;
  }
  return narrow_to_f32(n->f);
}

inline Status read_string(Cursor& c, std::string& out) {
  if (c.peek_ws() != '"') return fail(c.invalid_type_here("a string"));
  return c.string_into(out);
}
inline Result<std::string> read_string(Cursor& c) {
  std::string s;
  if (auto r = read_string(c, s); !r) return fail(std::move(r.error()));
  return s;
}

// `null` only; anything else is the invalid-type error with `expected`.
inline Status read_unit(Cursor& c, std::string_view expected = "unit") {
  if (c.peek_ws() != 'n') return fail(c.invalid_type_here(expected));
  return c.literal("null");
}

// True when the next value is `null`, which is consumed.
inline Result<bool> take_null(Cursor& c) {
  if (c.peek_ws() != 'n') return false;
  if (auto s = c.literal("null"); !s) return fail(std::move(s.error()));
  return true;
}

Result<Bytes> read_byte_list(Cursor& c);
Result<Bytes> read_byte_buffer(Cursor& c);
Result<std::optional<std::string>> read_optional_string(Cursor& c);

// A fixed-length array: `elem(i)` reads element i.
template <class F>
Status read_tuple(Cursor& c, std::string_view expected, std::string_view expected_len, std::size_t n, F&& elem) {
  if (c.peek_ws() != '[') return fail(c.invalid_type_here(expected));
  if (auto s = c.enter(); !s) return s;
  Depth depth(c);
  Status body = [&]() -> Status {
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      auto has = c.seq_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return fail(invalid_length(i, expected_len));
      if (auto s = elem(i); !s) return s;
    }
    return {};
  }();
  return finish_seq(c, std::move(body));
}

// A list of any length: `elem()` reads one element.
template <class F>
Status read_list(Cursor& c, F&& elem) {
  if (c.peek_ws() != '[') return fail(c.invalid_type_here("a sequence"));
  if (auto s = c.enter(); !s) return s;
  Depth depth(c);
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto has = c.seq_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return {};
      if (auto s = elem(); !s) return s;
    }
  }();
  return finish_seq(c, std::move(body));
}

// A struct variant: an object only, every field required. `match(name)`
// gives the field index (names.size() for none), `field(i)` reads field i.
template <class M, class F>
Status read_struct_object(Cursor& c, std::string_view expected, NameList names, M&& match, F&& field) {
  int ch = c.peek_ws();
  if (ch == '[') {
    if (auto s = c.enter(); !s) return s;
    Depth depth(c);
    return finish_seq(c, Status(fail(invalid_type("sequence", expected))));
  }
  if (ch != '{') return fail(c.invalid_type_here(expected));
  if (auto s = c.enter(); !s) return s;
  Depth depth(c);
  Status body = [&]() -> Status {
    std::uint32_t seen = 0;
    bool first = true;
    for (;;) {
      auto has = c.map_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) break;
      auto key = c.string_view();
      if (!key) return fail(std::move(key.error()));
      std::size_t i = match(*key);
      if (i >= names.size()) {
        if (auto s = c.map_colon(); !s) return s;
        if (auto s = c.skip_value(); !s) return s;
        continue;
      }
      if (seen & (1u << i)) return fail(duplicate_field(names[i]));
      if (auto s = c.map_colon(); !s) return s;
      if (auto s = field(i); !s) return s;
      seen |= 1u << i;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!(seen & (1u << i))) return fail(missing_field(names[i]));
    }
    return {};
  }();
  return finish_map(c, std::move(body));
}

template <class F>
Status read_struct_object(Cursor& c, std::string_view expected, NameList names, F&& field) {
  return read_struct_object(
      c, expected, names, [&](std::string_view k) { return match_name(names, k); }, std::forward<F>(field));
}

// One field of a lenient record: a value that does not read is skipped whole
// and the field keeps its empty value; a value that is not well-formed JSON
// still fails (the skipper finds it).
template <class F>
Status lenient(Cursor& c, F&& read) {
  const std::size_t start = c.pos();
  Status s = read();
  if (s) return s;
  c.set_pos(start);
  if (auto k = c.skip_value(); !k) return k;
  ++c.defaulted_fields;
  return {};
}

// A plain record read leniently: an object (fields by name, absent fields
// empty) or an array of the fields in order (missing tail empty).
template <class M, class F>
Status read_lenient_record(Cursor& c, std::string_view expected, NameList names, M&& match, F&& field) {
  int ch = c.peek_ws();
  if (ch == '[') {
    if (auto s = c.enter(); !s) return s;
    Depth depth(c);
    Status body = [&]() -> Status {
      bool first = true;
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto has = c.seq_next(first);
        if (!has) return fail(std::move(has.error()));
        if (!*has) break;
        if (auto s = field(i); !s) return s;
      }
      return {};
    }();
    return finish_seq(c, std::move(body));
  }
  if (ch != '{') return fail(c.invalid_type_here(expected));
  if (auto s = c.enter(); !s) return s;
  Depth depth(c);
  Status body = [&]() -> Status {
    std::uint32_t seen = 0;
    bool first = true;
    for (;;) {
      auto has = c.map_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return {};
      auto key = c.string_view();
      if (!key) return fail(std::move(key.error()));
      std::size_t i = match(*key);
      if (i >= names.size()) {
        if (auto s = c.map_colon(); !s) return s;
        if (auto s = c.skip_value(); !s) return s;
        continue;
      }
      if (seen & (1u << i)) return fail(duplicate_field(names[i]));
      if (auto s = c.map_colon(); !s) return s;
      seen |= 1u << i;
      if (auto s = field(i); !s) return s;
    }
  }();
  return finish_map(c, std::move(body));
}

// A variant name: a JSON string naming one of `names`.
Result<std::size_t> read_variant_name(Cursor& c, NameList names, std::string_view expected = "variant identifier");

// The tag value after the member name "t": ":" then a name, or a one-member
// object {name: null}.
Result<std::size_t> read_tag(Cursor& c, NameList names);

// A union in the envelope form. `content(i)` reads the content of variant i;
// `absent(i)` gives the value when "c" is left out (std::nullopt: required).
template <class U, class C, class A>
Result<U> read_envelope(Cursor& c, std::string_view expected, NameList names, C&& content, A&& absent) {
  int ch = c.peek_ws();
  if (ch == '[') {
    if (auto s = c.enter(); !s) return fail(std::move(s.error()));
    Depth depth(c);
    Result<U> body = [&]() -> Result<U> {
      bool first = true;
      auto has = c.seq_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return fail(invalid_length(0, expected));
      auto idx = read_variant_name(c, names);
      if (!idx) return fail(std::move(idx.error()));
      has = c.seq_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return fail(invalid_length(1, expected));
      return content(*idx);
    }();
    return finish_seq(c, std::move(body));
  }
  if (ch != '{') return fail(c.invalid_type_here(expected));
  if (auto s = c.enter(); !s) return fail(std::move(s.error()));
  Depth depth(c);
  Result<U> body = [&]() -> Result<U> {
    std::optional<std::size_t> tag;
    std::optional<U> value;
    std::optional<ContentTree> held;  // "c" met before "t"
    bool first = true;
    for (;;) {
      auto has = c.map_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) break;
      auto key = c.string_view();
      if (!key) return fail(std::move(key.error()));
      if (*key == "t") {
        if (tag) return fail(duplicate_field("t"));
        auto t = read_tag(c, names);
        if (!t) return fail(std::move(t.error()));
        tag = *t;
        if (held) {
          auto v = ipc::content_read_variant(std::type_identity<U>{}, *tag, held->root(), c.defaulted_fields);
          held.reset();
          if (!v) {
            // Positioned after the tag's value and any blanks, and past the
            // closing brace when that comes next.
            if (v.error().pos == kUnsetPos) {
              int next = c.peek_ws();
              c.fix(v.error());
              if (next == '}') ++v.error().pos;
            }
            return fail(std::move(v.error()));
          }
          value.emplace(std::move(*v));
        }
      } else if (*key == "c") {
        if (value || held) return fail(duplicate_field("c"));
        if (!tag) {
          auto h = ipc::json_read_content_value(c);
          if (!h) return fail(std::move(h.error()));
          held.emplace(std::move(*h));
          continue;
        }
        if (auto s = c.map_colon(); !s) return fail(std::move(s.error()));
        auto v = content(*tag);
        if (!v) return fail(std::move(v.error()));
        value.emplace(std::move(*v));
      } else {
        if (auto s = c.map_colon(); !s) return fail(std::move(s.error()));
        if (auto s = c.skip_value(); !s) return fail(std::move(s.error()));
      }
    }
    if (!tag) return fail(missing_field("t"));
    if (value) return std::move(*value);
    std::optional<U> a = absent(*tag);
    if (!a) return fail(missing_field("c"));
    return std::move(*a);
  }();
  return finish_map(c, std::move(body));
}

// A union in the name form: a bare name for a variant without data, or a
// one-member object {name: data}. `has_data(i)` tells the variants with data;
// `bare(i)` builds a variant without data; `data(i)` reads a variant's data.
template <class T, class H, class B, class D>
Result<T> read_name_form(Cursor& c, NameList names, std::string_view ident_expected, H&& has_data, B&& bare, D&& data) {
  int ch = c.peek_ws();
  if (ch == '"') {
    auto idx = read_variant_name(c, names, ident_expected);
    if (!idx) return fail(std::move(idx.error()));
    if (has_data(*idx)) return fail(c.fixed(invalid_type("unit variant", "newtype variant")));
    return bare(*idx);
  }
  if (ch == '{') {
    if (auto s = c.enter(); !s) return fail(std::move(s.error()));
    Depth depth(c);
    auto idx = read_variant_name(c, names, ident_expected);
    if (!idx) return fail(std::move(idx.error()));
    if (auto s = c.map_colon(); !s) return fail(std::move(s.error()));
    Result<T> v = [&]() -> Result<T> {
      if (has_data(*idx)) return data(*idx);
      if (auto s = read_unit(c); !s) return fail(std::move(s.error()));
      return bare(*idx);
    }();
    if (!v) return v;
    int e = c.peek_ws();
    if (e == '}') {
      c.bump();
      return v;
    }
    if (e == -1) return fail(c.syntax_error_here("EOF while parsing an object"));
    return fail(c.syntax_error("expected value"));
  }
  if (ch == -1) return fail(c.syntax_error_here("EOF while parsing a value"));
  return fail(c.syntax_error("expected value"));
}

}  // namespace libquillmar::ipc::json
