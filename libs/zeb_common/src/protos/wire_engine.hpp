#pragma once
// The one reader and writer of every message. A message type is described by
// its schema table, `Schema<T>`: a name and a list of `Field<number, member>`
// entries (the wire type follows from the member's C++ type) and at most one
// `Oneof<member, numbers...>`. The templates below walk that table; the
// per-byte work is in the plain functions of wire_engine.cpp.
//
// Member type     -> wire form
//   std::int32_t, std::uint32_t, std::int64_t, bool  varint
//   std::string (UTF-8), Bytes                       length-delimited
//   a message with a schema                          length-delimited
//   std::vector<...> of the three above              repeated
//   std::optional<message>                           a nested message with presence
//   std::variant<std::monostate, A, B...>            a oneof, alternatives in number order
#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/protos/unknown_fields.hpp"
#include "libs/zeb_common/src/protos/varint.hpp"

namespace zeb_common::protos::wire {

// ---- Schema tables ---------------------------------------------------------

template <class T>
struct Schema;  // { static constexpr const char* name; using fields = FieldList<...>; }

template <std::uint32_t Number, auto Member>
struct Field {};
template <auto Member, std::uint32_t... Numbers>
struct Oneof {};
template <class... Entries>
struct FieldList {};

template <class V>
concept MessageType = requires {
  typename Schema<V>::fields;
};

template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using type = M;
};
template <auto Member>
using member_t = typename MemberOf<decltype(Member)>::type;

template <class V>
inline constexpr bool is_scalar_v = std::is_same_v<V, std::int32_t> || std::is_same_v<V, std::uint32_t> ||
                                    std::is_same_v<V, std::int64_t> || std::is_same_v<V, bool>;

template <class V>
inline constexpr bool is_single_v = is_scalar_v<V> || std::is_same_v<V, std::string> || std::is_same_v<V, Bytes>;

template <class V>
constexpr std::uint32_t wire_type_of() {
  if constexpr (is_scalar_v<V>) {
    return 0;
  } else {
    static_assert(std::is_same_v<V, std::string> || std::is_same_v<V, Bytes> || MessageType<V>,
                  "a field type the wire format does not have");
    return 2;
  }
}

template <class V>
struct RepeatedOf {
  static constexpr bool value = false;
};
template <class V>
struct RepeatedOf<std::vector<V>> {
  static constexpr bool value = !std::is_same_v<V, std::uint8_t>;
  using element = V;
};
template <class V>
struct NestedOf {
  static constexpr bool value = false;
};
template <class V>
struct NestedOf<std::optional<V>> {
  static constexpr bool value = MessageType<V>;
  using element = V;
};

template <class E>
struct IsOneof : std::false_type {};
template <auto M, std::uint32_t... N>
struct IsOneof<Oneof<M, N...>> : std::true_type {};

constexpr std::uint64_t tag_of(std::uint32_t number, std::uint32_t wire_type) {
  return (static_cast<std::uint64_t>(number) << 3) | wire_type;
}

// ---- Reading ---------------------------------------------------------------

inline constexpr unsigned MAX_OPEN_LEVELS = 100;

enum class Fault : std::uint8_t {
  Truncated,
  VarintTooLong,
  TagTooLarge,
  FieldZero,
  BadWireType,
  LoneEndGroup,
  UnclosedGroup,
  LengthTooLarge,
  LengthPastEnd,
  TooDeep,
  Int32Range,
  UInt32Range,
  BadUtf8,
};

struct Reader {
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;  // of the message being read
  unsigned open_levels = 0;           // nested messages and groups open
  // The first fault, where it happened.
  Fault fault = Fault::Truncated;
  const char* fault_message = "";
  std::uint32_t fault_field = 0;
  std::uint32_t fault_wire_type = 0;

  bool fail(Fault f, const char* message, std::uint32_t field) {
    fault = f;
    fault_message = message;
    fault_field = field;
    return false;
  }
};

// "invalid rendezvous message: <reason> (field N of Message)".
std::string describe(const Reader& r);

bool read_varint(Reader& r, std::uint64_t& v, const char* message, std::uint32_t field);
// A tag below 2^32, split into field number and wire type (not yet checked).
bool read_tag(Reader& r, std::uint32_t& number, std::uint32_t& wire_type, const char* message);
bool read_length(Reader& r, std::size_t& len, const char* message, std::uint32_t field);
bool read_value(Reader& r, std::int32_t& out, const char* message, std::uint32_t field);
bool read_value(Reader& r, std::uint32_t& out, const char* message, std::uint32_t field);
bool read_value(Reader& r, std::int64_t& out, const char* message, std::uint32_t field);
bool read_value(Reader& r, bool& out, const char* message, std::uint32_t field);
bool read_value(Reader& r, std::string& out, const char* message, std::uint32_t field);
bool read_value(Reader& r, Bytes& out, const char* message, std::uint32_t field);
// A field this message does not know (or knows with another wire type):
// kept, skipped (a group) or refused.
bool read_unknown(Reader& r, UnknownFields& into, std::uint32_t number, std::uint32_t wire_type, const char* message);

template <MessageType T>
bool read_fields(Reader& r, T& msg);

template <MessageType T>
bool read_value(Reader& r, T& out, const char* message, std::uint32_t field) {
  std::size_t len = 0;
  if (!read_length(r, len, message, field)) return false;
  if (r.open_levels >= MAX_OPEN_LEVELS) return r.fail(Fault::TooDeep, message, field);
  ++r.open_levels;
  const std::uint8_t* outer_end = r.end;
  r.end = r.p + len;
  const bool ok = read_fields(r, out);
  r.end = outer_end;
  --r.open_levels;
  return ok;
}

enum class Match : std::uint8_t { No, Done, Failed };

inline Match done_if(bool ok) { return ok ? Match::Done : Match::Failed; }

template <class T, std::uint32_t Number, auto Member>
Match read_entry(Reader& r, T& msg, Field<Number, Member>, std::uint32_t number, std::uint32_t wire_type) {
  using M = member_t<Member>;
  if (number != Number) return Match::No;
  auto& slot = msg.*Member;
  if constexpr (RepeatedOf<M>::value) {
    using E = typename RepeatedOf<M>::element;
    if (wire_type != wire_type_of<E>()) return Match::No;
    return done_if(read_value(r, slot.emplace_back(), Schema<T>::name, Number));
  } else if constexpr (NestedOf<M>::value) {
    if (wire_type != 2) return Match::No;
    return done_if(read_value(r, slot.emplace(), Schema<T>::name, Number));  // replaces an earlier occurrence
  } else {
    if (wire_type != wire_type_of<M>()) return Match::No;
    return done_if(read_value(r, slot, Schema<T>::name, Number));
  }
}

template <class T, auto Member, std::uint32_t... Numbers>
Match read_entry(Reader& r, T& msg, Oneof<Member, Numbers...>, std::uint32_t number, std::uint32_t wire_type) {
  using V = member_t<Member>;
  static_assert(std::variant_size_v<V> == sizeof...(Numbers) + 1, "one number for each alternative");
  auto& slot = msg.*Member;
  Match m = Match::No;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    constexpr std::uint32_t numbers[] = {Numbers...};
    (void)((number == numbers[I] && wire_type == wire_type_of<std::variant_alternative_t<I + 1, V>>()
                ? (m = done_if(read_value(r, slot.template emplace<I + 1>(), Schema<T>::name, numbers[I])), true)
                : false) ||
           ...);
  }
  (std::make_index_sequence<sizeof...(Numbers)>{});
  return m;
}

template <MessageType T>
bool read_fields(Reader& r, T& msg) {
  return []<class... E>(Reader& r, T& msg, FieldList<E...>) {
    while (r.p != r.end) {
      std::uint32_t number = 0, wire_type = 0;
      if (!read_tag(r, number, wire_type, Schema<T>::name)) return false;
      Match m = Match::No;
      (void)(((m = read_entry(r, msg, E{}, number, wire_type)) != Match::No) || ...);
      if (m == Match::Failed) return false;
      if (m == Match::No && !read_unknown(r, msg.unknown_fields, number, wire_type, Schema<T>::name)) return false;
    }
    return true;
  }(r, msg, typename Schema<T>::fields{});
}

// ---- Writing ---------------------------------------------------------------

// Sizes of nested message bodies in the order the writer meets them; the
// size pass records each once and the write pass takes them in turn.
struct Sizes {
  boost::container::small_vector<std::size_t, 16> list;
  std::size_t next = 0;
};

template <class V>
std::uint64_t varint_value(V v) {
  if constexpr (std::is_same_v<V, std::int32_t>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // negative: ten bytes
  } else if constexpr (std::is_same_v<V, bool>) {
    return v ? 1 : 0;
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

template <class V>
bool is_default(const V& v) {
  if constexpr (is_scalar_v<V>) {
    return v == V{};
  } else {
    return v.empty();
  }
}

template <MessageType T>
std::size_t body_size(const T& msg, Sizes& sizes);
template <MessageType T>
std::uint8_t* write_body(const T& msg, std::uint8_t* p, Sizes& sizes);

// Size of one value after its tag.
template <class V>
std::size_t value_size(const V& v, Sizes& sizes) {
  if constexpr (is_scalar_v<V>) {
    return varint_size(varint_value(v));
  } else if constexpr (MessageType<V>) {
    const std::size_t at = sizes.list.size();
    sizes.list.push_back(0);
    const std::size_t body = body_size(v, sizes);
    sizes.list[at] = body;
    return varint_size(body) + body;
  } else {
    return varint_size(v.size()) + v.size();
  }
}

template <class V>
std::uint8_t* write_value(const V& v, std::uint8_t* p, Sizes& sizes) {
  if constexpr (is_scalar_v<V>) {
    return put_varint(p, varint_value(v));
  } else if constexpr (MessageType<V>) {
    const std::size_t body = sizes.list[sizes.next++];
    p = put_varint(p, body);
    return write_body(v, p, sizes);
  } else {
    p = put_varint(p, v.size());
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return p + v.size();
  }
}

// Calls f(tag, value) for every value of one entry that is written, in order.
template <class T, std::uint32_t Number, auto Member, class F>
void for_each_written(const T& msg, Field<Number, Member>, F&& f) {
  using M = member_t<Member>;
  const auto& slot = msg.*Member;
  if constexpr (RepeatedOf<M>::value) {
    constexpr std::uint64_t tag = tag_of(Number, wire_type_of<typename RepeatedOf<M>::element>());
    for (const auto& e : slot) f(tag, e);
  } else if constexpr (NestedOf<M>::value) {
    if (slot) f(tag_of(Number, 2), *slot);
  } else {
    if (!is_default(slot)) f(tag_of(Number, wire_type_of<M>()), slot);
  }
}

// A oneof's member is written whenever it is set, default value or not.
template <class T, auto Member, std::uint32_t... Numbers, class F>
void for_each_written(const T& msg, Oneof<Member, Numbers...>, F&& f) {
  using V = member_t<Member>;
  const auto& slot = msg.*Member;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    constexpr std::uint32_t numbers[] = {Numbers...};
    (void)((slot.index() == I + 1
                ? (f(tag_of(numbers[I], wire_type_of<std::variant_alternative_t<I + 1, V>>()), std::get<I + 1>(slot)),
                   true)
                : false) ||
           ...);
  }
  (std::make_index_sequence<sizeof...(Numbers)>{});
}

// The body order: fields outside the oneof by number, then the oneof's
// member, then the unknown fields.
template <MessageType T, class F>
void for_each_in_body_order(const T& msg, F&& f) {
  []<class... E>(const T& msg, F& f, FieldList<E...>) {
    ((IsOneof<E>::value ? void() : for_each_written(msg, E{}, f)), ...);
    ((IsOneof<E>::value ? for_each_written(msg, E{}, f) : void()), ...);
  }(msg, f, typename Schema<T>::fields{});
}

template <MessageType T>
std::size_t body_size(const T& msg, Sizes& sizes) {
  std::size_t n = 0;
  for_each_in_body_order(msg, [&](std::uint64_t tag, const auto& v) { n += varint_size(tag) + value_size(v, sizes); });
  return n + msg.unknown_fields.wire().size();
}

template <MessageType T>
std::uint8_t* write_body(const T& msg, std::uint8_t* p, Sizes& sizes) {
  for_each_in_body_order(msg, [&](std::uint64_t tag, const auto& v) {
    p = put_varint(p, tag);
    p = write_value(v, p, sizes);
  });
  const auto unknown = msg.unknown_fields.wire();
  if (!unknown.empty()) std::memcpy(p, unknown.data(), unknown.size());
  return p + unknown.size();
}

// ---- Checks on a table -----------------------------------------------------

template <class E>
struct EntryNumbers;
template <std::uint32_t N, auto M>
struct EntryNumbers<Field<N, M>> {
  static constexpr std::uint32_t first = N;
  static constexpr bool oneof = false;
};
template <auto M, std::uint32_t... N>
struct EntryNumbers<Oneof<M, N...>> {
  static constexpr std::uint32_t first = 0;
  static constexpr bool oneof = true;
};

// Fields outside the oneof are listed by increasing number, and there is at
// most one oneof: the writer's order depends on both.
template <MessageType T>
constexpr bool table_is_well_formed() {
  return []<class... E>(FieldList<E...>) {
    std::uint32_t last = 0;
    unsigned oneofs = 0;
    bool ok = true;
    ((EntryNumbers<E>::oneof ? (void)++oneofs
                             : (void)(ok = ok && EntryNumbers<E>::first > last, last = EntryNumbers<E>::first)),
     ...);
    return ok && oneofs <= 1;
  }(typename Schema<T>::fields{});
}

}  // namespace zeb_common::protos::wire
