// The writer of IPC messages: one generic walk over a value that follows the
// type's description (src/ipc/schema.hpp), appending compact JSON to one
// buffer. Member names and envelope heads are joined at compile time.
#include <type_traits>

#include "src/ipc/data.hpp"
#include "src/ipc/json_writer.hpp"

#include <sodium.h>

namespace libquillmar::ipc {

namespace cfg = zeb_common::config;

ConfigPair::~ConfigPair() {
  auto& secret = config.key_pair.first;
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

std::string_view data_variant_name(std::size_t index) {
  return index < kDataVariantNames.size() ? kDataVariantNames[index] : std::string_view("?");
}

namespace {

constexpr std::string_view kQuote = "\"";
constexpr std::string_view kComma = ",";
constexpr std::string_view kQuoteColon = "\":";
constexpr std::string_view kOpenTag = "{\"t\":\"";
constexpr std::string_view kThenContent = "\",\"c\":";
constexpr std::string_view kCloseTag = "\"}";
constexpr std::string_view kOpenName = "{\"";

template <class T, std::size_t I>
constexpr std::string_view field_name = std::get<I>(schema::describe<T>.fields).name;
// "name": and ,"name":
template <class T, std::size_t I>
constexpr std::string_view member_head = schema::Join<kQuote, field_name<T, I>, kQuoteColon>::value;
template <class T, std::size_t I>
constexpr std::string_view next_member_head = schema::Join<kComma, kQuote, field_name<T, I>, kQuoteColon>::value;
// {"t":"V","c":  and  {"t":"V"}
template <class U, std::size_t I>
constexpr std::string_view envelope_head = schema::Join<kOpenTag, schema::variant_name<U, I>, kThenContent>::value;
template <class U, std::size_t I>
constexpr std::string_view envelope_unit = schema::Join<kOpenTag, schema::variant_name<U, I>, kCloseTag>::value;
// {"V":
template <class U, std::size_t I>
constexpr std::string_view name_form_head = schema::Join<kOpenName, schema::variant_name<U, I>, kQuoteColon>::value;

template <class T>
constexpr std::size_t variant_count = std::variant_size_v<T>;

// An estimate of the written size, for the first reservation of a secret
// text (so that it is rarely outgrown, and wiped, while being written).
class SizeHint {
 public:
  std::size_t size = 0;
  void raw(char) { size += 1; }
  void raw(std::string_view s) { size += s.size(); }
  void str(std::string_view s) { size += s.size() + 2; }
  void ch(char32_t) { size += 8; }
  void u64(std::uint64_t) { size += 20; }
  void i64(std::int64_t) { size += 20; }
  void boolean(bool) { size += 5; }
  void null() { size += 4; }
  void f32(float) { size += 16; }
  void bytes(std::span<const std::uint8_t> b) { size += 2 + 4 * b.size(); }
};

template <class K, class W, class T>
void write_value(W& w, const T& v);

template <class W, class T, std::size_t I>
void write_field(W& w, const T& v) {
  using F = std::remove_cvref_t<decltype(std::get<I>(schema::describe<T>.fields))>;
  write_value<typename F::Kind>(w, v.*F::member);
}

// The fields as an object, in declaration order.
template <class W, class T>
void write_object(W& w, const T& v) {
  w.raw('{');
  bool first = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr const auto& f = std::get<I>(schema::describe<T>.fields);
          using F = std::remove_cvref_t<decltype(f)>;
          if constexpr (f.omit_empty) {
            if ((v.*F::member).empty()) return;
          }
          w.raw(first ? member_head<T, I> : next_member_head<T, I>);
          first = false;
          write_field<W, T, I>(w, v);
        }(),
        ...);
  }
  (std::make_index_sequence<schema::field_count<T>>{});
  w.raw('}');
}

// The fields as an array, in declaration order.
template <class W, class T>
void write_array(W& w, const T& v) {
  w.raw('[');
  [&]<std::size_t... I>(std::index_sequence<I...>) { ((I ? w.raw(',') : void(), write_field<W, T, I>(w, v)), ...); }
  (std::make_index_sequence<schema::field_count<T>>{});
  w.raw(']');
}

template <class W, class U, std::size_t I>
void write_alternative(W& w, const U& u) {
  using A = schema::alternative<U, I>;
  using D = schema::form_of<A>;
  const A& a = std::get<I>(u);
  if constexpr (schema::is_unit_form<D>) {
    w.raw(envelope_unit<U, I>);
    return;
  } else {
    w.raw(envelope_head<U, I>);
    if constexpr (schema::is_newtype_form<D>) {
      using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
      write_value<typename F::Kind>(w, a.*F::member);
    } else if constexpr (schema::is_tuple_form<D> || schema::is_tuple_variant_form<D>) {
      write_array(w, a);
    } else {
      static_assert(schema::is_struct_variant_form<D>);
      write_object(w, a);
    }
    w.raw('}');
  }
}

template <class W, class U>
void write_union(W& w, const U& u) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((u.index() == I ? (write_alternative<W, U, I>(w, u), true) : false) || ...);
  }
  (std::make_index_sequence<variant_count<U>>{});
}

template <class W, class U, std::size_t I>
void write_name_alternative(W& w, const U& u) {
  using A = schema::alternative<U, I>;
  const A& a = std::get<I>(u);
  if constexpr (std::is_enum_v<A>) {
    w.str(schema::variant_names<U>[schema::name_bases<U>[I] + static_cast<std::size_t>(a)]);
  } else {
    w.raw(name_form_head<U, schema::name_bases<U>[I]>);
    using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
    write_value<typename F::Kind>(w, a.*F::member);
    w.raw('}');
  }
}

template <class W, class U>
void write_name_form(W& w, const U& u) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((u.index() == I ? (write_name_alternative<W, U, I>(w, u), true) : false) || ...);
  }
  (std::make_index_sequence<variant_count<U>>{});
}

template <class W, class T>
void write_described(W& w, const T& v) {
  using D = schema::form_of<T>;
  if constexpr (schema::is_record_form<D>) {
    write_object(w, v);
  } else if constexpr (schema::is_tuple_form<D>) {
    write_array(w, v);
  } else if constexpr (schema::is_envelope_form<D>) {
    write_union(w, v);
  } else if constexpr (schema::is_envelope_enum_form<D>) {
    w.raw(std::string_view("{\"t\":"));
    w.str(schema::variant_names<T>[static_cast<std::size_t>(v)]);
    w.raw('}');
  } else if constexpr (schema::is_name_enum_form<D>) {
    w.str(schema::variant_names<T>[static_cast<std::size_t>(v)]);
  } else {
    static_assert(schema::is_name_form<D>);
    write_name_form(w, v);
  }
}

template <class K, class W, class T>
void write_value(W& w, const T& v) {
  namespace kind = schema::kind;
  if constexpr (std::is_same_v<K, kind::ByteBuffer>) {
    w.bytes(v);
  } else if constexpr (std::is_same_v<K, kind::Count>) {
    w.u64(v);
  } else if constexpr (schema::is_optional_kind<K>) {
    if (v) {
      write_value<typename schema::inner_kind<K>::type>(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (schema::is_list_kind<K>) {
    w.raw('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.raw(',');
      first = false;
      write_value<typename schema::inner_kind<K>::type>(w, e);
    }
    w.raw(']');
  } else if constexpr (schema::Described<T>) {
    write_described(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.str(v);
  } else if constexpr (std::is_same_v<T, char32_t>) {
    w.ch(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.i64(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.bytes(v);
  } else if constexpr (schema::is_optional<T>) {
    write_value<kind::Opt<kind::Auto>>(w, v);
  } else if constexpr (schema::is_instance<T, std::pair>) {
    w.raw('[');
    write_value<kind::Auto>(w, v.first);
    w.raw(',');
    write_value<kind::Auto>(w, v.second);
    w.raw(']');
  } else if constexpr (schema::is_instance<T, std::vector>) {
    write_value<kind::List<kind::Auto>>(w, v);
  } else if constexpr (schema::is_instance<T, std::map>) {
    w.raw('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) w.raw(',');
      first = false;
      w.str(key);
      w.raw(':');
      write_value<kind::Auto>(w, value);
    }
    w.raw('}');
  } else {
    static_assert(schema::is_instance<T, std::expected>);
    if (v) {
      w.raw(std::string_view("{\"Ok\":"));
      write_value<kind::Auto>(w, *v);
    } else {
      w.raw(std::string_view("{\"Err\":"));
      write_value<kind::Auto>(w, v.error());
    }
    w.raw('}');
  }
}

}  // namespace

bool data_holds_secrets(const Data& d) {
  return std::holds_alternative<data::SyncConfig>(d) || std::holds_alternative<data::ConfirmedKey>(d);
}

std::string data_to_json(const Data& d) {
  const bool secret = data_holds_secrets(d);
  std::size_t initial = 128;
  if (secret) {
    SizeHint hint;
    write_value<schema::kind::Auto>(hint, d);
    initial = std::max(initial, hint.size);
  }
  json::Writer w(secret, initial);
  write_value<schema::kind::Auto>(w, d);
  return w.take();
}

}  // namespace libquillmar::ipc
