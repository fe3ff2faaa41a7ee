#pragma once
// The direct road: every kind of value read straight from the text at the
// cursor, the shapes built from them (tuples, lists, objects of fields,
// lenient fields, unions in the envelope and in the name form), and the one
// generic reader that follows a type's description (src/ipc/schema.hpp).
// A union whose "c" comes before its "t" is handed to the tree road
// (src/ipc/content_read.hpp) for its content.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/ipc/content_read.hpp"
#include "src/ipc/json_cursor.hpp"
#include "src/ipc/schema.hpp"

namespace libquillmar::ipc::json {

using NameList = std::span<const std::string_view>;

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

// One character: a text of exactly one Unicode scalar value.
inline Result<char32_t> read_char(Cursor& c) {
  if (c.peek_ws() != '"') return fail(c.invalid_type_here("a character"));
  auto s = c.string_view();
  if (!s) return fail(std::move(s.error()));
  if (count_scalars(*s) != 1) return fail(c.fixed(invalid_value(describe_string(*s), "a character")));
  return first_scalar(*s);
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

// A byte string as an array of integers 0 to 255 only ("a sequence").
Result<Bytes> read_byte_list(Cursor& c);
// A byte string as such an array or as a string of raw bytes ("byte array").
Result<Bytes> read_byte_buffer(Cursor& c);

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

// A variant name: a JSON string naming one of `names`.
Result<std::size_t> read_variant_name(Cursor& c, NameList names, std::string_view expected = "variant identifier");

// The tag value after the member name "t": ":" then a name, or a one-member
// object {name: null}.
Result<std::size_t> read_tag(Cursor& c, NameList names);

// A union in the envelope form. `content(i)` reads the content of variant i;
// `absent(i)` gives the value when "c" is left out (std::nullopt: required);
// `held(i, node)` reads variant i from the tree of a "c" met before the "t".
template <class U, class C, class A, class H>
Result<U> read_envelope(Cursor& c, std::string_view expected, NameList names, C&& content, A&& absent, H&& held_read) {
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
          auto v = held_read(*tag, held->root());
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

// ------------------------------------------------------------------------
// The generic reader: a value of type T (of kind K) read in place.

template <class K, class T>
Status read_value(Cursor& c, T& out);

namespace detail {

template <class T, class R>
Status put(T& field, R&& r) {
  if (!r) return fail(std::move(r.error()));
  field = std::move(*r);
  return {};
}

// Field I of a described type with its own fields.
template <class T, std::size_t I>
Status read_field(Cursor& c, T& out) {
  constexpr const auto& f = std::get<I>(schema::describe<T>.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  auto& member = out.*F::member;
  if constexpr (f.mode == schema::Mode::Lenient) {
    // A value that does not read is skipped whole and the field keeps its
    // empty value; a value that is not well-formed JSON still fails.
    const std::size_t start = c.pos();
    Status s = read_value<typename F::Kind>(c, member);
    if (s) return s;
    discard(member);
    c.set_pos(start);
    if (auto k = c.skip_value(); !k) return k;
    ++c.defaulted_fields;
    return {};
  } else {
    return read_value<typename F::Kind>(c, member);
  }
}

// Position I of the fields by position; false once the array or a value
// has ended the reading (`body` then holds the outcome).
template <class T, std::size_t I>
bool read_position(Cursor& c, T& out, bool& first, Status& body, std::string_view expected_len) {
  auto has = c.seq_next(first);
  if (!has) {
    body = fail(std::move(has.error()));
    return false;
  }
  if (!*has) {
    if (schema::field_required<T, I>) body = fail(invalid_length(I, expected_len));
    return false;
  }
  body = read_field<T, I>(c, out);
  return body.has_value();
}

// The fields by position: exactly their number (`expected_len` names a
// short array), or, where fields need not be present, up to it.
template <class T>
Status read_positional(Cursor& c, T& out, std::string_view expected, std::string_view expected_len) {
  static_assert(schema::all_fields_carried<T>);
  if (c.peek_ws() != '[') return fail(c.invalid_type_here(expected));
  if (auto s = c.enter(); !s) return s;
  Depth depth(c);
  Status body;
  bool first = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(read_position<T, I>(c, out, first, body, expected_len) && ...);
  }
  (std::make_index_sequence<schema::field_count<T>>{});
  return finish_seq(c, std::move(body));
}

// The fields by name: an object only. Unknown members are skipped, a member
// met twice is refused before its value, and the first required field in
// declaration order that is absent is missing.
template <class T>
Status read_object(Cursor& c, T& out, std::string_view expected) {
  constexpr std::size_t n = schema::field_count<T>;
  static_assert(n <= 32);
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
      const std::size_t i = schema::match_field<T>(*key);
      if (i >= n) {
        if (auto s = c.map_colon(); !s) return s;
        if (auto s = c.skip_value(); !s) return s;
        continue;
      }
      if (seen & (1u << i)) return fail(duplicate_field(schema::field_names_of<T>[i]));
      if (auto s = c.map_colon(); !s) return s;
      seen |= 1u << i;
      if (auto s = schema::with_index<n>(i, [&](auto index) { return read_field<T, decltype(index)::value>(c, out); });
          !s) {
        return s;
      }
    }
    const std::uint32_t missing = schema::required_fields<T> & ~seen;
    if (missing)
      return fail(missing_field(schema::field_names_of<T>[static_cast<std::size_t>(std::countr_zero(missing))]));
    return {};
  }();
  return finish_map(c, std::move(body));
}

// A plain record: an object, or an array of the fields in order.
template <class T>
Status read_record(Cursor& c, T& out) {
  int ch = c.peek_ws();
  if (ch == '[')
    return read_positional(c, out, schema::record_text<T>, schema::record_len_text<T, schema::field_count<T>>);
  if (ch != '{') return fail(c.invalid_type_here(schema::record_text<T>));
  return read_object(c, out, schema::record_text<T>);
}

// The content of variant I of union U.
template <class U, std::size_t I>
Result<U> read_alternative(Cursor& c) {
  using A = schema::alternative<U, I>;
  using D = schema::form_of<A>;
  Result<U> value(std::in_place, std::in_place_index<I>);
  A& a = std::get<I>(*value);
  Status s;
  if constexpr (schema::is_unit_form<D>) {
    s = read_unit(c, schema::content_text<U, I>());
  } else if constexpr (schema::is_newtype_form<D>) {
    using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
    s = read_value<typename F::Kind>(c, a.*F::member);
  } else if constexpr (schema::is_positional_form<D>) {
    s = read_positional(c, a, schema::content_text<U, I>(), schema::content_len_text<U, I>());
  } else {
    s = read_object(c, a, schema::content_text<U, I>());
  }
  if (!s) return fail(std::move(s.error()));
  return value;
}

template <class U>
Result<U> read_content(Cursor& c, std::size_t i) {
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Result<U> (*)(Cursor&), sizeof...(I)>{&read_alternative<U, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<U>>{});
  return table[i](c);
}

template <class U>
Result<U> read_union(Cursor& c) {
  return read_envelope<U>(
      c, schema::envelope_text<U>, schema::variant_names<U>, [&](std::size_t i) { return read_content<U>(c, i); },
      schema::absent_value<U>,
      [&](std::size_t i, const ContentNode& n) { return ipc::content_read_alternative<U>(i, n, c.defaulted_fields); });
}

// An enumeration in the envelope form: every variant is a unit.
template <class E>
Result<E> read_envelope_enum(Cursor& c) {
  return read_envelope<E>(
      c, schema::envelope_text<E>, schema::variant_names<E>,
      [&](std::size_t i) -> Result<E> {
        if (auto s = read_unit(c, schema::unit_texts<E>[i]); !s) return fail(std::move(s.error()));
        return static_cast<E>(i);
      },
      schema::absent_value<E>,
      [&](std::size_t i, const ContentNode& n) { return ipc::content_read_alternative<E>(i, n, c.defaulted_fields); });
}

template <class E>
Result<E> read_name_enum(Cursor& c) {
  return read_name_form<E>(
      c, schema::variant_names<E>, "variant identifier", [](std::size_t) { return false; },
      [](std::size_t i) { return static_cast<E>(i); },
      [](std::size_t) -> Result<E> { return fail(custom_error("unreachable")); });
}

template <class U>
Result<U> read_name_form_union(Cursor& c) {
  constexpr std::size_t n = std::variant_size_v<U>;
  return read_name_form<U>(
      c, schema::variant_names<U>, schema::describe<U>.ident_expected,
      [](std::size_t i) { return schema::name_slots<U>[i].data; },
      [](std::size_t i) -> U {
        const schema::NameSlot slot = schema::name_slots<U>[i];
        return schema::with_index<n>(slot.alternative, [&](auto index) -> U {
          using A = schema::alternative<U, decltype(index)::value>;
          if constexpr (std::is_enum_v<A>) {
            return U(std::in_place_index<decltype(index)::value>, static_cast<A>(slot.value));
          } else {
            return U();
          }
        });
      },
      [&](std::size_t i) -> Result<U> {
        return schema::with_index<n>(schema::name_slots<U>[i].alternative, [&](auto index) -> Result<U> {
          constexpr std::size_t k = decltype(index)::value;
          using A = schema::alternative<U, k>;
          if constexpr (schema::is_newtype_form<schema::form_of<A>>) {
            Result<U> value(std::in_place, std::in_place_index<k>);
            using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
            if (auto s = read_value<typename F::Kind>(c, std::get<k>(*value).*F::member); !s) {
              return fail(std::move(s.error()));
            }
            return value;
          } else {
            return fail(custom_error("unreachable"));
          }
        });
      });
}

// The result form: {"Ok": value} or {"Err": value}.
template <class V, class E>
Result<std::expected<V, E>> read_result(Cursor& c) {
  static constexpr std::array<std::string_view, 2> names = {"Ok", "Err"};
  using R = std::expected<V, E>;
  return read_name_form<R>(
      c, names, "`Ok` or `Err`", [](std::size_t) { return true; }, [](std::size_t) { return R(); },
      [&](std::size_t i) -> Result<R> {
        if (i == 0) {
          R r;
          if (auto s = read_value<schema::kind::Auto>(c, *r); !s) return fail(std::move(s.error()));
          return r;
        }
        R r(std::unexpect);
        if (auto s = read_value<schema::kind::Auto>(c, r.error()); !s) return fail(std::move(s.error()));
        return r;
      });
}

template <class V>
Status read_map(Cursor& c, std::map<std::string, V>& m) {
  if (c.peek_ws() != '{') return fail(c.invalid_type_here("a map"));
  if (auto s = c.enter(); !s) return fail(std::move(s.error()));
  Depth depth(c);
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto has = c.map_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return {};
      auto k = c.string_view();
      if (!k) return fail(std::move(k.error()));
      // The entry first, its value read into it then: writers emit sorted
      // keys, for which the hint costs one comparison; a key met again keeps
      // its entry, whose value the later one replaces.
      auto it = m.emplace_hint(m.end(), *k, V{});
      if (auto s = c.map_colon(); !s) return s;
      if (auto s = read_value<schema::kind::Auto>(c, it->second); !s) return s;
    }
  }();
  return finish_map(c, std::move(body));
}

template <class T>
Status read_described(Cursor& c, T& out) {
  using D = schema::form_of<T>;
  if constexpr (schema::is_record_form<D>) {
    return read_record(c, out);
  } else if constexpr (schema::is_tuple_form<D>) {
    return read_positional(c, out, schema::tuple_text<schema::field_count<T>>,
                           schema::tuple_text<schema::field_count<T>>);
  } else if constexpr (schema::is_envelope_form<D>) {
    return put(out, read_union<T>(c));
  } else if constexpr (schema::is_envelope_enum_form<D>) {
    return put(out, read_envelope_enum<T>(c));
  } else if constexpr (schema::is_name_enum_form<D>) {
    return put(out, read_name_enum<T>(c));
  } else {
    static_assert(schema::is_name_form<D>);
    return put(out, read_name_form_union<T>(c));
  }
}

}  // namespace detail

template <class K, class T>
Status read_value(Cursor& c, T& out) {
  namespace kind = schema::kind;
  if constexpr (std::is_same_v<K, kind::ByteBuffer>) {
    static_assert(std::is_same_v<T, Bytes>);
    return detail::put(out, read_byte_buffer(c));
  } else if constexpr (std::is_same_v<K, kind::Count>) {
    static_assert(std::is_same_v<T, std::uint64_t>);
    return detail::put(out, read_int<std::uint64_t>(c, kCountKind));
  } else if constexpr (schema::is_optional_kind<K>) {
    auto n = take_null(c);
    if (!n) return fail(std::move(n.error()));
    if (*n) {
      out.reset();
      return {};
    }
    return read_value<typename schema::inner_kind<K>::type>(c, out.emplace());
  } else if constexpr (schema::is_list_kind<K>) {
    return read_list(
        c, [&]() -> Status { return read_value<typename schema::inner_kind<K>::type>(c, out.emplace_back()); });
  } else if constexpr (schema::Described<T>) {
    return detail::read_described(c, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::put(out, read_bool(c));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(c, out);
  } else if constexpr (std::is_same_v<T, char32_t>) {
    return detail::put(out, read_char(c));
  } else if constexpr (std::is_same_v<T, float>) {
    return detail::put(out, read_f32(c));
  } else if constexpr (std::is_integral_v<T>) {
    return detail::put(out, read_int<T>(c, int_kind<T>));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return detail::put(out, read_byte_list(c));
  } else if constexpr (schema::is_optional<T>) {
    return read_value<kind::Opt<kind::Auto>>(c, out);
  } else if constexpr (schema::is_instance<T, std::pair>) {
    Status s = read_tuple(c, schema::tuple_text<2>, schema::tuple_text<2>, 2, [&](std::size_t i) {
      return i == 0 ? read_value<kind::Auto>(c, out.first) : read_value<kind::Auto>(c, out.second);
    });
    if (!s) discard(out);
    return s;
  } else if constexpr (schema::is_instance<T, std::vector>) {
    return read_value<kind::List<kind::Auto>>(c, out);
  } else if constexpr (schema::is_instance<T, std::map>) {
    return detail::read_map(c, out);
  } else {
    static_assert(schema::is_instance<T, std::expected>);
    return detail::put(out, detail::read_result<typename T::value_type, typename T::error_type>(c));
  }
}

}  // namespace libquillmar::ipc::json
