#pragma once
// How the IPC message schema describes each of its types once, beside the
// type: its JSON name, its form (unit, newtype, tuple, tuple variant, struct
// variant, record, union in the envelope form, enumeration or union in the
// name form) and its fields in declaration order with their JSON names, read
// modes and value kinds. The direct reader, the reader from a buffered tree
// and the writer are driven by these descriptions; no other code lists a
// field or a variant of the schema.
//
// A type is described by a constexpr overload of ipc_schema(std::type_identity<T>)
// in the type's own namespace (found by argument-dependent lookup); for a
// union, in the namespace of its alternatives. Types without a description
// (texts, integers, booleans, byte strings, optional values, pairs, lists,
// maps from text, the result form) are known by their C++ type.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace libquillmar::ipc {
template <class T>
class Boxed;
}

namespace libquillmar::ipc::schema {

// How one field is read.
enum class Mode : std::uint8_t {
  Required,   // present (by name or by position) and readable
  Lenient,    // absent or unreadable: the field's empty value, counted as a fallback
  Defaulted,  // absent: the empty value; present: read like a required field
};

// Value kinds that the field's C++ type does not tell by itself.
namespace kind {
struct Auto {};        // by the C++ type
struct ByteBuffer {};  // bytes given as an array of 0..255 or as a string of raw bytes
struct Count {};       // an unsigned count of the machine word
template <class K>
struct Opt {};  // an optional value (or box) whose value is of kind K
template <class K>
struct List {};  // a list whose elements are of kind K
}  // namespace kind

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using owner = C;
  using type = T;
};

// One field: a member of the described type, its kind and its JSON name
// (empty in the positional forms).
template <auto M, class K = kind::Auto>
struct Field {
  using Type = typename member_of<decltype(M)>::type;
  using Kind = K;
  static constexpr auto member = M;
  std::string_view name;
  Mode mode = Mode::Required;
  bool omit_empty = false;  // written only when its text is not empty
  bool carried = true;      // false: declared but never written nor read
};

template <auto M, class K = kind::Auto>
constexpr Field<M, K> field(std::string_view name = {}) {
  return Field<M, K>{name};
}
// Read leniently: see Mode::Lenient.
template <class F>
constexpr F lenient(F f) {
  f.mode = Mode::Lenient;
  return f;
}
// See Mode::Defaulted.
template <class F>
constexpr F defaulted(F f) {
  f.mode = Mode::Defaulted;
  return f;
}
// Declared by the type but not part of its JSON form: never written, its
// name is no member of the object when read, and it keeps its empty value.
template <class F>
constexpr F never_carried(F f) {
  f.carried = false;
  f.mode = Mode::Defaulted;
  return f;
}
// Left out of the written object when its text is empty.
template <class F>
constexpr F omit_when_empty(F f) {
  f.omit_empty = true;
  return f;
}

// ------------------------------------------------------------------ forms

// A variant without data: "t" alone; a content must be null.
struct UnitForm {
  std::string_view name;
};
// A variant or value carrying one value (the field).
template <class F>
struct NewtypeForm {
  std::string_view name;
  F field;
};
// Values by position: "a tuple of size N" (pairs, triples and longer).
template <class... F>
struct TupleForm {
  std::string_view name;
  std::tuple<F...> fields;
};
// A variant whose content is its values by position: "tuple variant U::V".
template <class... F>
struct TupleVariantForm {
  std::string_view name;
  std::tuple<F...> fields;
};
// A variant whose content is an object of named fields, every one required.
template <class... F>
struct StructVariantForm {
  std::string_view name;
  std::tuple<F...> fields;
};
// A plain record: an object of named fields or an array of them in order.
template <class... F>
struct RecordForm {
  std::string_view name;
  std::tuple<F...> fields;
};
// A std::variant in the envelope form {"t": name, "c": content}; its
// alternatives carry their own descriptions (unit, newtype, tuple, tuple
// variant or struct variant).
struct EnvelopeForm {
  std::string_view name;
};
// An enumeration written in the envelope form with unit variants only.
template <std::size_t N>
struct EnvelopeEnumForm {
  std::string_view name;
  std::array<std::string_view, N> names;
};
// An enumeration written as its name.
template <std::size_t N>
struct NameEnumForm {
  std::array<std::string_view, N> names;
};
// A std::variant in the name form: a bare name for a variant without data
// (an alternative described by NameEnumForm contributes all of its names) or
// a one-member object {name: data} (an alternative described by NewtypeForm).
struct NameForm {
  std::string_view ident_expected = "variant identifier";
};

constexpr UnitForm unit(std::string_view name) { return {name}; }
template <class F>
constexpr NewtypeForm<F> newtype(std::string_view name, F f) {
  return {name, f};
}
template <class... F>
constexpr TupleForm<F...> tuple(std::string_view name, F... f) {
  return {name, {f...}};
}
template <class... F>
constexpr TupleVariantForm<F...> tuple_variant(std::string_view name, F... f) {
  return {name, {f...}};
}
template <class... F>
constexpr StructVariantForm<F...> struct_variant(std::string_view name, F... f) {
  return {name, {f...}};
}
template <class... F>
constexpr RecordForm<F...> record(std::string_view name, F... f) {
  return {name, {f...}};
}
template <class... N>
constexpr EnvelopeEnumForm<sizeof...(N)> envelope_enum(std::string_view name, N... names) {
  return {name, {names...}};
}
template <class... N>
constexpr NameEnumForm<sizeof...(N)> name_enum(N... names) {
  return {{names...}};
}

// The usual alternatives of a union: a struct named as its variant, either
// without data or with one `value` (of kind Kind), and its description,
// written where the variant is declared (in the union's namespace).
#define QUILLMAR_IPC_UNIT(Name)                                 \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  };                                                            \
  constexpr auto ipc_schema(std::type_identity<Name>) { return ::libquillmar::ipc::schema::unit(#Name); }
#define QUILLMAR_IPC_NEWTYPE_OF(Name, Kind, ...)                                                                \
  struct Name {                                                                                                 \
    __VA_ARGS__ value{};                                                                                        \
    friend bool operator==(const Name&, const Name&) = default;                                                 \
  };                                                                                                            \
  constexpr auto ipc_schema(std::type_identity<Name>) {                                                         \
    return ::libquillmar::ipc::schema::newtype(#Name, ::libquillmar::ipc::schema::field<&Name::value, Kind>()); \
  }
#define QUILLMAR_IPC_NEWTYPE(Name, ...) \
  QUILLMAR_IPC_NEWTYPE_OF(Name, ::libquillmar::ipc::schema::kind::Auto, __VA_ARGS__)

// ------------------------------------------------------------- lookup

template <class T>
concept Described = requires {
  ipc_schema(std::type_identity<T>{});
};

template <class T>
inline constexpr auto describe = ipc_schema(std::type_identity<T>{});

template <class T, template <class...> class Tmpl>
inline constexpr bool is_instance = false;
template <class... A, template <class...> class Tmpl>
inline constexpr bool is_instance<Tmpl<A...>, Tmpl> = true;

template <class D>
inline constexpr bool is_unit_form = std::is_same_v<D, UnitForm>;
template <class D>
inline constexpr bool is_newtype_form = false;
template <class F>
inline constexpr bool is_newtype_form<NewtypeForm<F>> = true;
template <class D>
inline constexpr bool is_tuple_form = is_instance<D, TupleForm>;
template <class D>
inline constexpr bool is_tuple_variant_form = is_instance<D, TupleVariantForm>;
template <class D>
inline constexpr bool is_struct_variant_form = is_instance<D, StructVariantForm>;
template <class D>
inline constexpr bool is_record_form = is_instance<D, RecordForm>;
template <class D>
inline constexpr bool is_envelope_form = std::is_same_v<D, EnvelopeForm>;
template <class D>
inline constexpr bool is_envelope_enum_form = false;
template <std::size_t N>
inline constexpr bool is_envelope_enum_form<EnvelopeEnumForm<N>> = true;
template <class D>
inline constexpr bool is_name_enum_form = false;
template <std::size_t N>
inline constexpr bool is_name_enum_form<NameEnumForm<N>> = true;
template <class D>
inline constexpr bool is_name_form = std::is_same_v<D, NameForm>;

template <class T>
using form_of = std::remove_cvref_t<decltype(describe<T>)>;

template <class T>
inline constexpr bool is_optional = is_instance<T, std::optional> || is_instance<T, Boxed>;

template <class K>
inline constexpr bool is_optional_kind = is_instance<K, kind::Opt>;
template <class K>
inline constexpr bool is_list_kind = is_instance<K, kind::List>;
template <class K>
struct inner_kind;
template <template <class> class W, class K>
struct inner_kind<W<K>> {
  using type = K;
};

// The JSON name of a described type.
template <class T>
inline constexpr std::string_view name_of = describe<T>.name;

// ----------------------------------------------------- compile-time texts

// The parts joined at compile time; the result is a constant with static
// storage, so error paths need no allocation to name what they expected.
template <const std::string_view&... Parts>
struct Join {
  static constexpr std::size_t size = (Parts.size() + ... + 0);
  static constexpr std::array<char, size + 1> buffer = [] {
    std::array<char, size + 1> a{};
    std::size_t i = 0;
    (
        (void)[&] {
          for (char ch : Parts) a[i++] = ch;
        }(),
        ...);
    return a;
  }();
  static constexpr std::string_view value{buffer.data(), size};
};

template <std::size_t N>
inline constexpr auto decimal_buffer = [] {
  std::array<char, 21> a{};
  std::size_t len = 0;
  std::size_t v = N;
  do {
    a[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (std::size_t i = 0; i < len / 2; ++i) std::swap(a[i], a[len - 1 - i]);
  return std::pair(a, len);
}();
template <std::size_t N>
inline constexpr std::string_view decimal{decimal_buffer<N>.first.data(), decimal_buffer<N>.second};

inline constexpr std::string_view kTupleOfSize = "a tuple of size ";
inline constexpr std::string_view kAdjacentlyTagged = "adjacently tagged enum ";
inline constexpr std::string_view kStructVariant = "struct variant ";
inline constexpr std::string_view kTupleVariant = "tuple variant ";
inline constexpr std::string_view kUnitVariant = "unit variant ";
inline constexpr std::string_view kStruct = "struct ";
inline constexpr std::string_view kColons = "::";
inline constexpr std::string_view kWith = " with ";
inline constexpr std::string_view kElements = " elements";
inline constexpr std::string_view kElementsInSequence = " elements in sequence";
inline constexpr std::string_view kOneElementInSequence = "1 element in sequence";
inline constexpr std::string_view kVariantIndex = "variant index 0 <= i < ";

// "a tuple of size N"
template <std::size_t N>
inline constexpr std::string_view tuple_text = Join<kTupleOfSize, decimal<N>>::value;
// "N elements in sequence" (what a tree's over-long list is measured against)
template <std::size_t N>
inline constexpr std::string_view in_sequence_text =
    N == 1 ? kOneElementInSequence : Join<decimal<N>, kElementsInSequence>::value;
// "variant index 0 <= i < N"
template <std::size_t N>
inline constexpr std::string_view variant_index_text = Join<kVariantIndex, decimal<N>>::value;

// ------------------------------------------------------------- unions

template <class U>
struct Alternatives;
template <class... A>
struct Alternatives<std::variant<A...>> {
  static constexpr std::size_t size = sizeof...(A);
};

template <class U, std::size_t I>
using alternative = std::variant_alternative_t<I, U>;

// How many names an alternative of a union in the name form contributes.
template <class A>
constexpr std::size_t names_in() {
  if constexpr (is_name_enum_form<form_of<A>>) {
    return describe<A>.names.size();
  } else {
    return 1;
  }
}

template <class U, std::size_t... I>
constexpr std::size_t count_names(std::index_sequence<I...>) {
  return (names_in<alternative<U, I>>() + ...);
}

template <class U>
constexpr std::size_t count_variants() {
  using D = form_of<U>;
  if constexpr (is_envelope_form<D>) {
    return std::variant_size_v<U>;
  } else if constexpr (is_envelope_enum_form<D> || is_name_enum_form<D>) {
    return describe<U>.names.size();
  } else {
    static_assert(is_name_form<D>);
    return count_names<U>(std::make_index_sequence<std::variant_size_v<U>>{});
  }
}

template <class U>
inline constexpr std::size_t variant_count = count_variants<U>();

template <class U, std::size_t I, std::size_t N>
constexpr void add_names(std::array<std::string_view, N>& out, std::size_t& k) {
  using A = alternative<U, I>;
  if constexpr (is_name_enum_form<form_of<A>>) {
    for (auto n : describe<A>.names) out[k++] = n;
  } else {
    out[k++] = name_of<A>;
  }
}

template <class U, std::size_t... I>
constexpr std::array<std::string_view, variant_count<U>> list_names(std::index_sequence<I...>) {
  std::array<std::string_view, variant_count<U>> out{};
  using D = form_of<U>;
  if constexpr (is_envelope_form<D>) {
    ((out[I] = name_of<alternative<U, I>>), ...);
  } else {
    std::size_t k = 0;
    (add_names<U, I>(out, k), ...);
  }
  return out;
}

template <class U>
constexpr std::array<std::string_view, variant_count<U>> make_variant_names() {
  using D = form_of<U>;
  if constexpr (is_envelope_enum_form<D> || is_name_enum_form<D>) {
    return describe<U>.names;
  } else {
    return list_names<U>(std::make_index_sequence<std::variant_size_v<U>>{});
  }
}

// The variant names of a union or enumeration, in index order.
template <class U>
inline constexpr std::array<std::string_view, variant_count<U>> variant_names = make_variant_names<U>();

template <class U, std::size_t I>
inline constexpr std::string_view variant_name = variant_names<U>[I];

// "adjacently tagged enum U"
template <class U>
inline constexpr std::string_view envelope_text = Join<kAdjacentlyTagged, name_of<U>>::value;
// "struct variant U::V", "tuple variant U::V", "unit variant U::V"
template <class U, std::size_t I>
inline constexpr std::string_view struct_variant_text =
    Join<kStructVariant, name_of<U>, kColons, variant_name<U, I>>::value;
template <class U, std::size_t I>
inline constexpr std::string_view tuple_variant_text =
    Join<kTupleVariant, name_of<U>, kColons, variant_name<U, I>>::value;
template <class U, std::size_t I, std::size_t N>
inline constexpr std::string_view tuple_variant_len_text =
    Join<kTupleVariant, name_of<U>, kColons, variant_name<U, I>, kWith, decimal<N>, kElements>::value;
template <class U, std::size_t I>
inline constexpr std::string_view unit_variant_text =
    Join<kUnitVariant, name_of<U>, kColons, variant_name<U, I>>::value;
// "struct R", "struct R with N elements"
template <class R>
inline constexpr std::string_view record_text = Join<kStruct, name_of<R>>::value;
template <class R, std::size_t N>
inline constexpr std::string_view record_len_text = Join<kStruct, name_of<R>, kWith, decimal<N>, kElements>::value;

template <class D>
inline constexpr bool is_positional_form = is_tuple_form<D> || is_tuple_variant_form<D>;

// What an error about the content of variant I of U says was expected: for
// a unit "unit variant U::V", for values by position "a tuple of size N" or
// "tuple variant U::V", for a struct variant "struct variant U::V"; and for
// values by position too few of them: the same with " with N elements" for a
// tuple variant.
template <class U, std::size_t I>
constexpr std::string_view content_text() {
  using A = alternative<U, I>;
  using D = form_of<A>;
  if constexpr (is_unit_form<D>) {
    return unit_variant_text<U, I>;
  } else if constexpr (is_tuple_form<D>) {
    return tuple_text<std::tuple_size_v<decltype(describe<A>.fields)>>;
  } else if constexpr (is_tuple_variant_form<D>) {
    return tuple_variant_text<U, I>;
  } else {
    return struct_variant_text<U, I>;
  }
}
template <class U, std::size_t I>
constexpr std::string_view content_len_text() {
  using A = alternative<U, I>;
  if constexpr (is_tuple_variant_form<form_of<A>>) {
    return tuple_variant_len_text<U, I, std::tuple_size_v<decltype(describe<A>.fields)>>;
  } else {
    return content_text<U, I>();
  }
}

// Whether a variant may leave out its "c": a unit, or a value that is optional.
template <class A>
constexpr bool content_may_be_absent() {
  using D = form_of<A>;
  if constexpr (is_unit_form<D>) {
    return true;
  } else if constexpr (is_newtype_form<D>) {
    return is_optional<typename decltype(describe<A>.field)::Type>;
  } else {
    return false;
  }
}

// Calls f(std::integral_constant<std::size_t, I>) for the I equal to i (< N).
template <std::size_t N, class F>
constexpr decltype(auto) with_index(std::size_t i, F&& f) {
  using R = decltype(f(std::integral_constant<std::size_t, 0>{}));
  return [&]<std::size_t... I>(std::index_sequence<I...>)->R {
    if constexpr (std::is_void_v<R>) {
      (void)((i == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    } else {
      R r{};
      (void)((i == I ? (r = f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
      return r;
    }
  }
  (std::make_index_sequence<N>{});
}

// The index of a name among `names`, or names.size(): compared whole and
// byte for byte, length first.
template <std::size_t N>
constexpr std::size_t match(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].size() == name.size() && names[i] == name) return i;
  }
  return N;
}

// Whether `name` is the JSON name of field I of T: the names are
// constants, so this is a length check and a fixed-size compare that the
// compiler expands in place.
template <class T, std::size_t I>
bool is_field_name(std::string_view name) noexcept {
  constexpr const auto& f = std::get<I>(describe<T>.fields);
  if constexpr (!f.carried) {
    return false;
  } else {
    constexpr std::string_view want = f.name;
    return name.size() == want.size() && __builtin_memcmp(name.data(), want.data(), want.size()) == 0;
  }
}

template <class T, std::size_t... I>
std::size_t match_field_of(std::string_view name, std::index_sequence<I...>) noexcept {
  std::size_t found = sizeof...(I);
  (void)((is_field_name<T, I>(name) ? (found = I, true) : false) || ...);
  return found;
}

// The index of the field of T named `name`, or the field count.
template <class T>
std::size_t match_field(std::string_view name) noexcept {
  return match_field_of<T>(
      name, std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(describe<T>.fields)>>>{});
}

// The JSON names of the fields of a form, in declaration order.
template <class... F>
constexpr std::array<std::string_view, sizeof...(F)> field_names(const std::tuple<F...>& fields) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.name...}; }, fields);
}

// ------------------------------------------------------- field helpers

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(describe<T>.fields)>>;

template <class T, std::size_t... I>
constexpr std::uint32_t required_mask(std::index_sequence<I...>) {
  static_assert(sizeof...(I) <= 32);
  return ((std::get<I>(describe<T>.fields).mode == Mode::Required ? (1u << I) : 0u) | ... | 0u);
}

// Bit I set when field I of T is required.
template <class T>
inline constexpr std::uint32_t required_fields = required_mask<T>(std::make_index_sequence<field_count<T>>{});

template <class T, std::size_t... I>
constexpr bool every_field_carried(std::index_sequence<I...>) {
  return (std::get<I>(describe<T>.fields).carried && ...);
}
// Forms by position carry every field they declare.
template <class T>
inline constexpr bool all_fields_carried = every_field_carried<T>(std::make_index_sequence<field_count<T>>{});

template <class T, std::size_t I>
inline constexpr bool field_required = (required_fields<T> >> I) & 1u;

template <class T>
inline constexpr auto field_names_of = field_names(describe<T>.fields);

template <class U, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> list_unit_texts(std::index_sequence<I...>) {
  return {unit_variant_text<U, I>...};
}

// "unit variant U::V" of every variant of U, by index.
template <class U>
inline constexpr auto unit_texts = list_unit_texts<U>(std::make_index_sequence<variant_count<U>>{});

// The value of variant i of U when its "c" is left out, if it may be.
template <class U>
std::optional<U> absent_value(std::size_t i) {
  if constexpr (std::is_enum_v<U>) {
    return static_cast<U>(i);
  } else {
    return with_index<std::variant_size_v<U>>(i, [](auto index) -> std::optional<U> {
      constexpr std::size_t k = decltype(index)::value;
      if constexpr (content_may_be_absent<alternative<U, k>>()) {
        return U(std::in_place_index<k>);
      } else {
        return std::nullopt;
      }
    });
  }
}

// Where name i of a union in the name form leads: its alternative and, for
// an enumeration, the enumerator; `data` for a variant with data.
struct NameSlot {
  std::size_t alternative;
  std::size_t value;
  bool data;
};
template <class U, std::size_t I, std::size_t N>
constexpr void add_slots(std::array<NameSlot, N>& out, std::size_t& k) {
  using A = alternative<U, I>;
  if constexpr (is_name_enum_form<form_of<A>>) {
    for (std::size_t v = 0; v < describe<A>.names.size(); ++v) out[k++] = NameSlot{I, v, false};
  } else {
    out[k++] = NameSlot{I, 0, true};
  }
}

template <class U, std::size_t... I>
constexpr std::array<NameSlot, variant_count<U>> list_slots(std::index_sequence<I...>) {
  std::array<NameSlot, variant_count<U>> out{};
  std::size_t k = 0;
  (add_slots<U, I>(out, k), ...);
  return out;
}

template <class U>
inline constexpr auto name_slots = list_slots<U>(std::make_index_sequence<std::variant_size_v<U>>{});

template <class U>
constexpr std::array<std::size_t, std::variant_size_v<U>> list_bases() {
  std::array<std::size_t, std::variant_size_v<U>> out{};
  for (std::size_t k = variant_count<U>; k-- > 0;) out[name_slots<U>[k].alternative] = k;
  return out;
}

// The index of each alternative's first name.
template <class U>
inline constexpr auto name_bases = list_bases<U>();

}  // namespace libquillmar::ipc::schema
