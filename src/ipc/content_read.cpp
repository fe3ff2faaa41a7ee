// The tree road: every kind of value read from a buffered ContentTree (a
// message's or a nested union's "c" met before its "t"), and the one generic
// reader that follows a type's description (src/ipc/schema.hpp). Readers
// take a node and fill a value in place or give one unpositioned error.
#include "src/ipc/content_read.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/data.hpp"
#include "src/ipc/schema.hpp"

namespace libquillmar::ipc {

namespace tree {

using K = ContentNode::Kind;
using N = ContentNode;
using json::Error;
using json::fail;
using json::Result;
using json::Status;

// The error names what the node holds and what was wanted; callers use it for a wrong kind, and
// invalid_value for the right kind with an unusable value.
inline Error type_error(const N& n, std::string_view expected) {
  return json::invalid_type(describe_content(n), expected);
}

inline Result<bool> read_bool(const N& n) {
  if (n.kind() == K::Bool) return n.boolean();
  return fail(type_error(n, "a boolean"));
}

// For T = uint8_t, 255 is returned and 256 is an invalid value, not a type error. In the I64
// branch only the lower bound is tested, which relies on non-negative numbers arriving as U64; an
// unsigned T refuses I64 altogether.
template <class T>
Result<T> read_int(const N& n, std::string_view kind) {
  if (n.kind() == K::U64) {
    if (n.u64() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n.u64());
    return fail(json::invalid_value(describe_content(n), kind));
  }
  if (n.kind() == K::I64) {
    if constexpr (std::is_signed_v<T>) {
      if (n.i64() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i64());
    }
    return fail(json::invalid_value(describe_content(n), kind));
  }
  return fail(type_error(n, kind));
}

// Integers are accepted as well and rounded to the nearest float: 16777217 becomes 16777216.
inline Result<float> read_f32(const N& n) {
  switch (n.kind()) {
    case K::F64: return json::narrow_to_f32(n.f64());
    case K::U64: return static_cast<float>(n.u64());
    case K::I64: return static_cast<float>(n.i64());
    default: return fail(type_error(n, "f32"));
  }
}

inline Status read_string(const N& n, std::string& out) {
  if (n.kind() != K::Text) return fail(type_error(n, "a string"));
  out.assign(n.text());
  return {};
}

inline Result<char32_t> read_char(const N& n) {
  if (n.kind() != K::Text) return fail(type_error(n, "a character"));
  // The length is counted in scalars, not bytes, so a two-byte "é" is one character. Empty text
  // and "ab" have the right kind and therefore fail as invalid values.
  if (json::count_scalars(n.text()) != 1) return fail(json::invalid_value(describe_content(n), "a character"));
  return json::first_scalar(n.text());
}

// Integers 0 to 255 from a list, into `out` (reserved up to `cap`). A byte
// string may be a key half: what was read is wiped on failure.
inline Status read_bytes_from_list(const N& n, Bytes& out, std::size_t cap) {
  // The cap bounds only the first reservation. A longer list is still read whole and the buffer
  // grows as needed.
  out.reserve(std::min(n.size(), cap));
  for (const N& e : n.elements()) {
    auto b = read_int<std::uint8_t>(e, "u8");
    if (!b) {
      json::wipe(out);
      return fail(std::move(b.error()));
    }
    out.push_back(*b);
  }
  return {};
}

inline Status read_byte_list(const N& n, Bytes& out) {
  if (n.kind() != K::List) return fail(type_error(n, "a sequence"));
  return read_bytes_from_list(n, out, kReserveByteList);
}

// Differs from read_byte_list in accepting text, whose bytes are taken as they are: "AB" gives 65,
// 66. A list is read number by number.
inline Status read_byte_buffer(const N& n, Bytes& out) {
  if (n.kind() == K::Text) {
    std::string_view t = n.text();
    out.assign(t.begin(), t.end());
    return {};
  }
  if (n.kind() != K::List) return fail(type_error(n, "byte array"));
  return read_bytes_from_list(n, out, kReserveByteBuffer);
}

// The member value of a variant without data in the one-member object form.
inline Status read_unit_member(const N& v) {
  // Both {"Name":null} and {"Name":{}} stand for a variant without data.
  if (v.is_null() || (v.kind() == K::Object && v.size() == 0)) return {};
  return fail(type_error(v, "unit"));
}

// Stricter than read_unit_member: only null will do here, and an empty object is a type error.
inline Status read_unit_content(const N& n, std::string_view expected) {
  if (n.is_null()) return {};
  return fail(type_error(n, expected));
}

// The variant index of a name among `names`, or the unknown-variant error.
template <std::size_t Count>
Result<std::size_t> match_variant(const std::array<std::string_view, Count>& names, std::string_view name) {
  std::size_t i = schema::match(names, name);
  // Count itself is the "not found" answer of the search, so it must be caught before the result
  // is used as an index.
  if (i == Count) return fail(json::unknown_variant(name, names));
  return i;
}

// A union written as a text or a one-member object: the variant and its
// member value (nullptr for a bare text).
struct NameFormValue {
  std::size_t index;
  // Borrowed from the node that was read, so it is valid only as long as that tree.
  const N* value;
};
template <std::size_t Count>
Result<NameFormValue> read_name_form(const N& n, const std::array<std::string_view, Count>& names) {
  if (n.kind() == K::Text) {
    auto i = match_variant(names, n.text());
    if (!i) return fail(std::move(i.error()));
    return NameFormValue{*i, nullptr};
  }
  if (n.kind() == K::Object) {
    // The member count is checked before the name is looked up, so an empty object and one with
    // two members give this error whatever their names are.
    if (n.size() != 1) return fail(json::invalid_value("map", "map with a single key"));
    auto i = match_variant(names, n.name(0).text());
    if (!i) return fail(std::move(i.error()));
    return NameFormValue{*i, &n.value(0)};
  }
  return fail(type_error(n, "string or map"));
}

// A nested union in the envelope form. `content(i, node)` reads variant i's
// content; `absent(i)` gives the value without "c", if there is one.
template <class U, std::size_t Count, class C, class A>
Result<U> read_envelope(const N& n, std::string_view expected, const std::array<std::string_view, Count>& names,
                        std::string_view index_expected, C&& content, A&& absent) {
  // The array form is [tag, content]. Unlike the object form it never consults absent(): a variant
  // that could do without "c" still needs a second element here.
  if (n.kind() == K::List) {
    const std::size_t k = n.size();
    if (k == 0) return fail(json::invalid_length(0, expected));
    // The tag of the array form: a name or the variant's index.
    const N& t = n.element(0);
    std::size_t i = 0;
    if (t.kind() == K::Text) {
      auto m = match_variant(names, t.text());
      if (!m) return fail(std::move(m.error()));
      i = *m;
    } else if (t.kind() == K::U64) {
      // The index is compared as a 64-bit number before the cast, so a huge value cannot be
      // shortened into a valid index.
      if (t.u64() >= Count) return fail(json::invalid_value(describe_content(t), index_expected));
      i = static_cast<std::size_t>(t.u64());
    } else {
      return fail(type_error(t, "variant identifier"));
    }
    if (k == 1) return fail(json::invalid_length(1, expected));
    // The content is read before the length is judged, so in a list of three a bad second element
    // is reported rather than the surplus one.
    Result<U> v = content(i, n.element(1));
    if (!v) return v;
    if (k > 2) return fail(json::invalid_length(k, schema::in_sequence_text<2>));
    return v;
  }
  if (n.kind() != K::Object) return fail(type_error(n, expected));
  // The members may come in either order. With "t" first, "c" is read at once; with "c" first, its
  // node waits in held until the tag says how to read it. For {"c":5,"t":"A"} held points to the
  // 5, then the "t" branch reads it as the content of A.
  std::optional<std::size_t> tag;
  const N* held = nullptr;
  std::optional<U> value;
  for (std::size_t m = 0; m < n.size(); ++m) {
    std::string_view key = n.name(m).text();
    const N& v = n.value(m);
    if (key == "t") {
      if (tag) return fail(json::duplicate_field("t"));
      // The tag may itself be a bare name or an object such as {"A":null}; data inside that object
      // is refused.
      auto f = read_name_form(v, names);
      if (!f) return fail(std::move(f.error()));
      if (f->value) {
        if (auto s = read_unit_member(*f->value); !s) return fail(std::move(s.error()));
      }
      tag = f->index;
      if (held) {
        auto r = content(*tag, *held);
        if (!r) return fail(std::move(r.error()));
        value.emplace(std::move(*r));
      }
    } else if (key == "c") {
      // value covers a "c" that has been read and held one that still waits for its tag. Either
      // makes a second "c" a duplicate; members with other names are skipped.
      if (value || held) return fail(json::duplicate_field("c"));
      if (!tag) {
        held = &v;
        continue;
      }
      auto r = content(*tag, v);
      if (!r) return fail(std::move(r.error()));
      value.emplace(std::move(*r));
    }
  }
  // A missing tag is reported first, since without it nobody can tell whether the content was
  // required.
  if (!tag) return fail(json::missing_field("t"));
  if (value) return std::move(*value);
  // Reached with a tag but no "c". The variant decides whether it has a value without content; if
  // not, the member is missing.
  std::optional<U> a = absent(*tag);
  if (!a) return fail(json::missing_field("c"));
  return std::move(*a);
}

// ------------------------------------------------------------------------
// The generic reader: a value of type T (of kind K) read from a node in
// place. `defaulted` counts the lenient fields that fell back.

template <class Kind, class T>
Status read_value(const N& n, T& out, std::size_t& defaulted);

namespace detail {

// Moves a finished result into the field. On error the field keeps its former value, unlike with
// the readers that fill in place.
template <class T, class R>
Status put(T& field, R&& r) {
  if (!r) return fail(std::move(r.error()));
  field = std::move(*r);
  return {};
}

template <class T, std::size_t I>
Status read_field(const N& n, T& out, std::size_t& defaulted) {
  constexpr const auto& f = std::get<I>(schema::describe<T>.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  auto& member = out.*F::member;
  // The mode is fixed at compile time. A lenient field swallows its error and always succeeds, and
  // fallbacks counted inside the value before it failed stay counted; any other field passes its
  // error up.
  if constexpr (f.mode == schema::Mode::Lenient) {
    // A value that does not read leaves the field at its empty value.
    if (!read_value<typename F::Kind>(n, member, defaulted)) {
      // read_value fills the member in place, so a failure can leave half a value behind that must
      // go.
      json::discard(member);
      ++defaulted;
    }
    return {};
  } else {
    return read_value<typename F::Kind>(n, member, defaulted);
  }
}

// The fields by position from a list: short lists fail when a required
// field is left (`expected_len`), long ones after the fields were read.
template <class T>
Status read_positional(const N& n, T& out, std::string_view expected, std::string_view expected_len,
                       std::size_t& defaulted) {
  static_assert(schema::all_fields_carried<T>);
  constexpr std::size_t count = schema::field_count<T>;
  if (n.kind() != K::List) return fail(type_error(n, expected));
  const std::size_t k = n.size();
  Status s;
  // The fold reads fields in order and stops at the first error or at the end of the list. With
  // two elements for three fields, I = 2 yields false without touching s, so s still holds the
  // success of field 1 and the length test below takes over.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I < k ? (s = read_field<T, I>(n.element(I), out, defaulted)).has_value() : false) && ...);
  }
  (std::make_index_sequence<count>{});
  if (!s) return s;
  constexpr std::uint32_t required = schema::required_fields<T>;
  // Bit k belongs to the first field not given. With k = 2 of three fields, a set bit 2 fails with
  // length 2, while a clear one leaves the third field as the caller had it. Testing k < count
  // first keeps the shift within the described fields.
  if (k < count && ((required >> k) & 1u)) return fail(json::invalid_length(k, expected_len));
  if (k > count) return fail(json::invalid_length(k, schema::in_sequence_text<count>));
  return {};
}

// The fields by name: an object only.
template <class T>
Status read_object(const N& n, T& out, std::string_view expected, std::size_t& defaulted) {
  constexpr std::size_t count = schema::field_count<T>;
  if (n.kind() != K::Object) return fail(type_error(n, expected));
  // One bit for each field by position, so a described type can have at most 32 fields.
  std::uint32_t seen = 0;
  for (std::size_t m = 0; m < n.size(); ++m) {
    const std::size_t i = schema::match_field<T>(n.name(m).text());
    // An unknown name maps to an index past the fields and is skipped, without reading its value.
    if (i >= count) continue;
    // Checked before the value is read, so a repeated name fails even for a lenient field.
    if (seen & (1u << i)) return fail(json::duplicate_field(schema::field_names_of<T>[i]));
    seen |= 1u << i;
    const N& v = n.value(m);
    // read_field needs the index as a template argument; with_index turns the run-time i into a
    // constant.
    if (auto s = schema::with_index<count>(
            i, [&](auto index) { return read_field<T, decltype(index)::value>(v, out, defaulted); });
        !s) {
      return s;
    }
  }
  // Lists the required fields that never appeared. With required 0b0111 and seen 0b0001, missing
  // is 0b0110 and countr_zero gives 1, so the error names the second field, the first gap in
  // declaration order.
  const std::uint32_t missing = schema::required_fields<T> & ~seen;
  if (missing)
    return fail(json::missing_field(schema::field_names_of<T>[static_cast<std::size_t>(std::countr_zero(missing))]));
  return {};
}

template <class U, std::size_t I>
Result<U> read_alternative(const N& n, std::size_t& defaulted) {
  using A = schema::alternative<U, I>;
  using D = schema::form_of<A>;
  Result<U> value(std::in_place, std::in_place_index<I>);
  A& a = std::get<I>(*value);
  Status s;
  if constexpr (schema::is_unit_form<D>) {
    s = read_unit_content(n, schema::content_text<U, I>());
  } else if constexpr (schema::is_newtype_form<D>) {
    using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
    s = read_value<typename F::Kind>(n, a.*F::member, defaulted);
  } else if constexpr (schema::is_positional_form<D>) {
    s = read_positional(n, a, schema::content_text<U, I>(), schema::content_len_text<U, I>(), defaulted);
  } else {
    // Record content is read by name only here; the list form that read_described also allows for
    // records is a type error.
    s = read_object(n, a, schema::content_text<U, I>(), defaulted);
  }
  if (!s) return fail(std::move(s.error()));
  return value;
}

template <class U>
Result<U> read_content(std::size_t i, const N& n, std::size_t& defaulted) {
  // One reader for each alternative, in variant order, built at compile time. The index is not
  // checked, so i must be below the variant's size.
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Result<U> (*)(const N&, std::size_t&), sizeof...(I)>{&read_alternative<U, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<U>>{});
  return table[i](n, defaulted);
}

template <class U>
Result<U> read_name_form_union(const N& n, std::size_t& defaulted) {
  constexpr std::size_t count = std::variant_size_v<U>;
  auto f = read_name_form(n, schema::variant_names<U>);
  if (!f) return fail(std::move(f.error()));
  // The position of a name is not the position of an alternative. The slot gives the alternative
  // to build and, where that is an enumeration, which enumerator the name stands for, so several
  // names can share one alternative.
  const schema::NameSlot slot = schema::name_slots<U>[f->index];
  if (!slot.data) {
    if (f->value) {
      if (auto s = read_unit_member(*f->value); !s) return fail(std::move(s.error()));
    }
  } else if (!f->value) {
    // A variant with data written as a bare text has nothing to read. This also keeps the newtype
    // branch below from dereferencing a null value.
    return fail(json::invalid_type("unit variant", "newtype variant"));
  }
  return schema::with_index<count>(slot.alternative, [&](auto index) -> Result<U> {
    constexpr std::size_t k = decltype(index)::value;
    using A = schema::alternative<U, k>;
    // An enumeration alternative carries no content of its own: the name alone has settled its
    // value.
    if constexpr (std::is_enum_v<A>) {
      return U(std::in_place_index<k>, static_cast<A>(slot.value));
    } else {
      Result<U> value(std::in_place, std::in_place_index<k>);
      using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
      if (auto s = read_value<typename F::Kind>(*f->value, std::get<k>(*value).*F::member, defaulted); !s) {
        return fail(std::move(s.error()));
      }
      return value;
    }
  });
}

template <class V>
Status read_map(const N& n, std::map<std::string, V>& m, std::size_t& defaulted) {
  if (n.kind() != K::Object) return fail(type_error(n, "a map"));
  for (std::size_t i = 0; i < n.size(); ++i) {
    V v{};
    if (auto s = read_value<schema::kind::Auto>(n.value(i), v, defaulted); !s) return s;
    // A repeated key keeps its last value: {"a":1,"a":2} gives 2. If a later member fails, the
    // entries read before it remain in m.
    m.insert_or_assign(std::string(n.name(i).text()), std::move(v));
  }
  return {};
}

template <class V, class E>
Status read_result(const N& n, std::expected<V, E>& out, std::size_t& defaulted) {
  static constexpr std::array<std::string_view, 2> names = {"Ok", "Err"};
  auto f = read_name_form(n, names);
  if (!f) return fail(std::move(f.error()));
  if (!f->value) return fail(json::invalid_type("unit variant", "newtype variant"));
  if (f->index == 0) {
    // The side must be switched before reading, because *out and out.error() are valid only while
    // the expected holds that side. A failed read leaves it on the new side, partly filled.
    out = std::expected<V, E>();
    return read_value<schema::kind::Auto>(*f->value, *out, defaulted);
  }
  out = std::expected<V, E>(std::unexpect);
  return read_value<schema::kind::Auto>(*f->value, out.error(), defaulted);
}

// Declared ahead because read_described and read_union need each other: a union's content can be a
// described type, and a described type can be a union. The definition follows once the outer
// read_alternative is known.
template <class U>
Result<U> read_union(const N& n, std::size_t& defaulted);

template <class T>
Status read_described(const N& n, T& out, std::size_t& defaulted) {
  using D = schema::form_of<T>;
  if constexpr (schema::is_record_form<D>) {
    if (n.kind() == K::List) {
      return read_positional(n, out, schema::record_text<T>, schema::record_len_text<T, schema::field_count<T>>,
                             defaulted);
    }
    return read_object(n, out, schema::record_text<T>, defaulted);
  } else if constexpr (schema::is_tuple_form<D>) {
    // Tuples have no named form, so an object is a type error here.
    return read_positional(n, out, schema::tuple_text<schema::field_count<T>>,
                           schema::tuple_text<schema::field_count<T>>, defaulted);
  } else if constexpr (schema::is_envelope_form<D> || schema::is_envelope_enum_form<D>) {
    return put(out, read_union<T>(n, defaulted));
  } else if constexpr (schema::is_name_enum_form<D>) {
    auto f = read_name_form(n, schema::variant_names<T>);
    if (!f) return fail(std::move(f.error()));
    if (f->value) {
      if (auto s = read_unit_member(*f->value); !s) return fail(std::move(s.error()));
    }
    // The position in the name list becomes the enumerator, so the names must stand in the order
    // of enumerators numbered from 0.
    out = static_cast<T>(f->index);
    return {};
  } else {
    static_assert(schema::is_name_form<D>);
    return put(out, read_name_form_union<T>(n, defaulted));
  }
}

}  // namespace detail

// The content of variant i of union (or enumeration in the envelope form) U.
template <class U>
Result<U> read_alternative(std::size_t i, const N& n, std::size_t& defaulted) {
  // An enumeration in the envelope form has only variants without data: the content must be null
  // and the index alone gives the value. i must be a valid variant index.
  if constexpr (std::is_enum_v<U>) {
    if (auto s = read_unit_content(n, schema::unit_texts<U>[i]); !s) return fail(std::move(s.error()));
    return static_cast<U>(i);
  } else {
    return detail::read_content<U>(i, n, defaulted);
  }
}

template <class U>
Result<U> detail::read_union(const N& n, std::size_t& defaulted) {
  return read_envelope<U>(
      n, schema::envelope_text<U>, schema::variant_names<U>, schema::variant_index_text<schema::variant_count<U>>,
      [&](std::size_t i, const N& c) { return tree::read_alternative<U>(i, c, defaulted); }, schema::absent_value<U>);
}

// The first matching branch wins, so the order carries meaning. An explicit kind overrides the
// default for its type, as ByteBuffer does for Bytes. bool and char32_t are integral types in C++
// and must be tested before the integer branch, or true and "a" would be refused as numbers.
template <class Kind, class T>
Status read_value(const N& n, T& out, std::size_t& defaulted) {
  namespace kind = schema::kind;
  if constexpr (std::is_same_v<Kind, kind::ByteBuffer>) {
    static_assert(std::is_same_v<T, Bytes>);
    return read_byte_buffer(n, out);
  } else if constexpr (std::is_same_v<Kind, kind::Count>) {
    static_assert(std::is_same_v<T, std::uint64_t>);
    return detail::put(out, read_int<std::uint64_t>(n, json::kCountKind));
  } else if constexpr (schema::is_optional_kind<Kind>) {
    if (n.is_null()) {
      out.reset();
      return {};
    }
    // The optional is filled after emplace(), so a failed read leaves it engaged with a partial
    // value; cleaning up is left to the caller.
    return read_value<typename schema::inner_kind<Kind>::type>(n, out.emplace(), defaulted);
  } else if constexpr (schema::is_list_kind<Kind>) {
    if (n.kind() != K::List) return fail(type_error(n, "a sequence"));
    // Only the first reservation is capped; longer lists grow as they are read. Elements are
    // appended, so out is expected to be empty on entry.
    out.reserve(std::min(n.size(), kReserveList));
    for (const N& e : n.elements()) {
      if (auto s = read_value<typename schema::inner_kind<Kind>::type>(e, out.emplace_back(), defaulted); !s) return s;
    }
    return {};
  } else if constexpr (schema::Described<T>) {
    return detail::read_described(n, out, defaulted);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::put(out, read_bool(n));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(n, out);
  } else if constexpr (std::is_same_v<T, char32_t>) {
    return detail::put(out, read_char(n));
  } else if constexpr (std::is_same_v<T, float>) {
    return detail::put(out, read_f32(n));
  } else if constexpr (std::is_integral_v<T>) {
    return detail::put(out, read_int<T>(n, json::int_kind<T>));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return read_byte_list(n, out);
  } else if constexpr (schema::is_optional<T>) {
    return read_value<kind::Opt<kind::Auto>>(n, out, defaulted);
  } else if constexpr (schema::is_instance<T, std::pair>) {
    // The lambda gathers the error exits, so that a pair half read on any of them is discarded in
    // one place. Elements are read before the length is judged: a one-element list with a bad
    // element reports that element.
    Status s = [&]() -> Status {
      if (n.kind() != K::List) return fail(type_error(n, schema::tuple_text<2>));
      const std::size_t k = n.size();
      if (k > 0) {
        if (auto r = read_value<kind::Auto>(n.element(0), out.first, defaulted); !r) return r;
      }
      if (k > 1) {
        if (auto r = read_value<kind::Auto>(n.element(1), out.second, defaulted); !r) return r;
      }
      if (k < 2) return fail(json::invalid_length(k, schema::tuple_text<2>));
      if (k > 2) return fail(json::invalid_length(k, schema::in_sequence_text<2>));
      return {};
    }();
    if (!s) json::discard(out);
    return s;
  } else if constexpr (schema::is_instance<T, std::vector>) {
    return read_value<kind::List<kind::Auto>>(n, out, defaulted);
  } else if constexpr (schema::is_instance<T, std::map>) {
    return detail::read_map(n, out, defaulted);
  } else {
    // Ends the chain: a type that no branch covers stops the build here.
    static_assert(schema::is_instance<T, std::expected>);
    return detail::read_result(n, out, defaulted);
  }
}

}  // namespace tree

// The body is visible only in this translation unit, so callers elsewhere link against the
// explicit instantiations below. A union without a line of its own there leaves an undefined
// symbol at link time.
template <class U>
json::Result<U> content_read_alternative(std::size_t variant, const ContentNode& content, std::size_t& defaulted) {
  return tree::read_alternative<U>(variant, content, defaulted);
}

// Every union of the schema, for the direct road's content-first members.
template json::Result<Data> content_read_alternative<Data>(std::size_t, const ContentNode&, std::size_t&);
template json::Result<FS> content_read_alternative<FS>(std::size_t, const ContentNode&, std::size_t&);
template json::Result<DataKeyboard> content_read_alternative<DataKeyboard>(std::size_t, const ContentNode&,
                                                                           std::size_t&);
template json::Result<DataKeyboardResponse> content_read_alternative<DataKeyboardResponse>(std::size_t,
                                                                                           const ContentNode&,
                                                                                           std::size_t&);
template json::Result<DataMouse> content_read_alternative<DataMouse>(std::size_t, const ContentNode&, std::size_t&);
template json::Result<DataControl> content_read_alternative<DataControl>(std::size_t, const ContentNode&, std::size_t&);
template json::Result<DataPortableService> content_read_alternative<DataPortableService>(std::size_t,
                                                                                         const ContentNode&,
                                                                                         std::size_t&);
template json::Result<CustomEvent> content_read_alternative<CustomEvent>(std::size_t, const ContentNode&, std::size_t&);
template json::Result<PrivacyModeState> content_read_alternative<PrivacyModeState>(std::size_t, const ContentNode&,
                                                                                   std::size_t&);

}  // namespace libquillmar::ipc
