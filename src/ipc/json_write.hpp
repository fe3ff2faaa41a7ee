#pragma once
// The one generic writer of the message schema: a walk over a value that
// follows its type's description (src/ipc/schema.hpp) and appends compact
// JSON to a sink (json::Writer, or anything with its operations). Member
// names and envelope heads are joined at compile time. The shapes (objects,
// records, envelopes) are members that a derived writer may write in other
// forms; data_to_json writes the one form of the wire.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/json_writer.hpp"
#include "src/ipc/schema.hpp"

namespace libquillmar::ipc::json {

namespace write_text {
inline constexpr std::string_view kQuote = "\"";
inline constexpr std::string_view kComma = ",";
inline constexpr std::string_view kQuoteColon = "\":";
inline constexpr std::string_view kOpenTag = "{\"t\":\"";
inline constexpr std::string_view kThenContent = "\",\"c\":";
inline constexpr std::string_view kCloseTag = "\"}";
inline constexpr std::string_view kOpenName = "{\"";

template <class T, std::size_t I>
inline constexpr std::string_view field_name = std::get<I>(schema::describe<T>.fields).name;
// "name": and ,"name":
template <class T, std::size_t I>
inline constexpr std::string_view member_head = schema::Join<kQuote, field_name<T, I>, kQuoteColon>::value;
template <class T, std::size_t I>
inline constexpr std::string_view next_member_head = schema::Join<kComma, kQuote, field_name<T, I>, kQuoteColon>::value;
// {"t":"V","c":  and  {"t":"V"}
template <class U, std::size_t I>
inline constexpr std::string_view envelope_head =
    schema::Join<kOpenTag, schema::variant_name<U, I>, kThenContent>::value;
template <class U, std::size_t I>
inline constexpr std::string_view envelope_unit = schema::Join<kOpenTag, schema::variant_name<U, I>, kCloseTag>::value;
// {"V":
template <class U, std::size_t I>
inline constexpr std::string_view name_form_head =
    schema::Join<kOpenName, schema::variant_name<U, I>, kQuoteColon>::value;
}  // namespace write_text

template <class Derived, class W>
class SchemaWriter {
 public:
  explicit SchemaWriter(W& w) : w_(w) {}

  // One value of type T, of kind K.
  template <class K, class T>
  void value(const T& v) {
    namespace kind = schema::kind;
    if constexpr (std::is_same_v<K, kind::ByteBuffer>) {
      w_.bytes(v);
    } else if constexpr (std::is_same_v<K, kind::Count>) {
      w_.u64(v);
    } else if constexpr (schema::is_optional_kind<K>) {
      if (v) {
        value<typename schema::inner_kind<K>::type>(*v);
      } else {
        w_.null();
      }
    } else if constexpr (schema::is_list_kind<K>) {
      w_.raw('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) w_.raw(',');
        first = false;
        value<typename schema::inner_kind<K>::type>(e);
      }
      w_.raw(']');
    } else if constexpr (schema::Described<T>) {
      described(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      w_.boolean(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      w_.str(v);
    } else if constexpr (std::is_same_v<T, char32_t>) {
      w_.ch(v);
    } else if constexpr (std::is_same_v<T, float>) {
      w_.f32(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      w_.i64(v);
    } else if constexpr (std::is_integral_v<T>) {
      w_.u64(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      w_.bytes(v);
    } else if constexpr (schema::is_optional<T>) {
      value<kind::Opt<kind::Auto>>(v);
    } else if constexpr (schema::is_instance<T, std::pair>) {
      w_.raw('[');
      value<kind::Auto>(v.first);
      w_.raw(',');
      value<kind::Auto>(v.second);
      w_.raw(']');
    } else if constexpr (schema::is_instance<T, std::vector>) {
      value<kind::List<kind::Auto>>(v);
    } else if constexpr (schema::is_instance<T, std::map>) {
      w_.raw('{');
      bool first = true;
      for (const auto& [key, item] : v) {
        if (!first) w_.raw(',');
        first = false;
        w_.str(key);
        w_.raw(':');
        value<kind::Auto>(item);
      }
      w_.raw('}');
    } else {
      static_assert(schema::is_instance<T, std::expected>);
      if (v) {
        w_.raw(std::string_view("{\"Ok\":"));
        value<kind::Auto>(*v);
      } else {
        w_.raw(std::string_view("{\"Err\":"));
        value<kind::Auto>(v.error());
      }
      w_.raw('}');
    }
  }

  // ---- the shapes, which a derived writer may replace

  // The opening of an object of fields.
  void object_open() { w_.raw('{'); }
  // A plain record: an object of its fields.
  template <class T>
  void record(const T& v) {
    fields_object(v);
  }
  // Variant I of union U in the envelope form.
  template <class U, std::size_t I>
  void alternative(const U& u) {
    using A = schema::alternative<U, I>;
    if constexpr (schema::is_unit_form<schema::form_of<A>>) {
      w_.raw(write_text::envelope_unit<U, I>);
    } else {
      w_.raw(write_text::envelope_head<U, I>);
      content<U, I>(std::get<I>(u));
      w_.raw('}');
    }
  }
  // A variant of an enumeration in the envelope form (a unit).
  template <class E>
  void envelope_enum(E e) {
    w_.raw(std::string_view("{\"t\":"));
    w_.str(schema::variant_names<E>[static_cast<std::size_t>(e)]);
    w_.raw('}');
  }

 protected:
  W& sink() { return w_; }

  // The fields of T as an object, in declaration order.
  template <class T>
  void fields_object(const T& v) {
    self().object_open();
    bool first = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            constexpr const auto& f = std::get<I>(schema::describe<T>.fields);
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (!f.carried) {
              return;
            } else if constexpr (f.omit_empty) {
              if ((v.*F::member).empty()) return;
            }
            w_.raw(first ? write_text::member_head<T, I> : write_text::next_member_head<T, I>);
            first = false;
            field<T, I>(v);
          }(),
          ...);
    }
    (std::make_index_sequence<schema::field_count<T>>{});
    w_.raw('}');
  }

  // The fields of T as an array, in declaration order.
  template <class T>
  void fields_array(const T& v) {
    static_assert(schema::all_fields_carried<T>);
    w_.raw('[');
    [&]<std::size_t... I>(std::index_sequence<I...>) { ((I ? w_.raw(',') : void(), field<T, I>(v)), ...); }
    (std::make_index_sequence<schema::field_count<T>>{});
    w_.raw(']');
  }

  // The content of variant I of union U (not called for a unit).
  template <class U, std::size_t I>
  void content(const schema::alternative<U, I>& a) {
    using A = schema::alternative<U, I>;
    using D = schema::form_of<A>;
    if constexpr (schema::is_newtype_form<D>) {
      using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
      value<typename F::Kind>(a.*F::member);
    } else if constexpr (schema::is_positional_form<D>) {
      fields_array(a);
    } else if constexpr (schema::is_struct_variant_form<D>) {
      fields_object(a);
    }
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  template <class T, std::size_t I>
  void field(const T& v) {
    using F = std::remove_cvref_t<decltype(std::get<I>(schema::describe<T>.fields))>;
    value<typename F::Kind>(v.*F::member);
  }

  template <class U, std::size_t I>
  void name_alternative(const U& u) {
    using A = schema::alternative<U, I>;
    const A& a = std::get<I>(u);
    if constexpr (std::is_enum_v<A>) {
      w_.str(schema::variant_names<U>[schema::name_bases<U>[I] + static_cast<std::size_t>(a)]);
    } else {
      w_.raw(write_text::name_form_head<U, schema::name_bases<U>[I]>);
      using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
      value<typename F::Kind>(a.*F::member);
      w_.raw('}');
    }
  }

  template <class T>
  void described(const T& v) {
    using D = schema::form_of<T>;
    if constexpr (schema::is_record_form<D>) {
      self().record(v);
    } else if constexpr (schema::is_tuple_form<D>) {
      fields_array(v);
    } else if constexpr (schema::is_envelope_form<D>) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((v.index() == I ? (self().template alternative<T, I>(v), true) : false) || ...);
      }
      (std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (schema::is_envelope_enum_form<D>) {
      self().envelope_enum(v);
    } else if constexpr (schema::is_name_enum_form<D>) {
      w_.str(schema::variant_names<T>[static_cast<std::size_t>(v)]);
    } else {
      static_assert(schema::is_name_form<D>);
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((v.index() == I ? (name_alternative<T, I>(v), true) : false) || ...);
      }
      (std::make_index_sequence<std::variant_size_v<T>>{});
    }
  }

  W& w_;
};

// The writer of the one form of the wire over any sink.
template <class W>
class PlainWriter : public SchemaWriter<PlainWriter<W>, W> {
 public:
  using SchemaWriter<PlainWriter<W>, W>::SchemaWriter;
};

}  // namespace libquillmar::ipc::json
