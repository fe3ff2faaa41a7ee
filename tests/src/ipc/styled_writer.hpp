/*
 * Turns a message value into JSON text, with the choice of writer made at compile time. value()
 * picks by field kind first and by C++ type second, and passes described types to described(),
 * which hands them on to object(), array(), envelope() or name_form(). These call value() again
 * for the parts, so the recursion follows the shape of the data. The output goes in order into the
 * one writer w_, while level_ tracks how many envelopes are open so that the style can differ by
 * depth. take() is called once the value is written.
 */
#pragma once
// A second writer of the message schema for the tests, walking the same
// descriptions as the production writer: each union nesting level may be
// written tag first, content first or as the array [tag, content], plain
// records as arrays of their fields, and an unknown member may be put first
// in every envelope, struct variant and record object. So every form that
// the readers accept can be produced from one table of values. With the
// default style it writes what data_to_json writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/ipc/data.hpp"
#include "src/ipc/json_writer.hpp"
#include "src/ipc/schema.hpp"

namespace ipc_test {

namespace ipc = libquillmar::ipc;
namespace schema = libquillmar::ipc::schema;

enum class EnvelopeStyle : std::uint8_t { TagFirst, ContentFirst, Array };

struct WriteStyle {
  // Envelope form by union nesting level (0 is the message itself); levels
  // beyond the list are written tag first.
  std::vector<EnvelopeStyle> levels;
  // Cursor, Socks5Server, Config and Config2 as arrays of their fields.
  bool records_as_arrays = false;
  // An unknown member first in every envelope, struct variant and record object.
  bool unknown_members = false;
};

class StyledWriter {
 public:
  explicit StyledWriter(const WriteStyle& style) : style_(style) {}
  std::string take() { return w_.take(); }

  // K is given by the caller and T is deduced. The kind tests come first because a kind can
  // override the form that the type alone would get; Auto matches none of them and falls through
  // to the type tests. Among those, bool and char32_t must stay ahead of the integral branches,
  // since both are integral types and would otherwise be written as numbers.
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
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) w_.raw(',');
        value<typename schema::inner_kind<K>::type>(v[i]);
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
    } else if constexpr (std::is_same_v<T, ipc::Bytes>) {
      w_.bytes(v);
    } else if constexpr (schema::is_optional<T>) {
      // Goes round once more with an explicit Opt kind, so that the null handling exists in one
      // branch. The list case below does the same.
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
      // std::map iterates in key order, so the members come out sorted by name whatever the order
      // of insertion.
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
      // What is left is treated as a result: it must convert to bool and offer error(), or this
      // branch does not compile. A success holding 5 gives {"Ok":5}, a failure gives {"Err":...}
      // with the error written by its own type.
      w_.raw(std::string_view(v ? "{\"Ok\":" : "{\"Err\":"));
      if (v) {
        value<kind::Auto>(*v);
      } else {
        value<kind::Auto>(v.error());
      }
      w_.raw('}');
    }
  }

 private:
  template <class T>
  static constexpr std::size_t field_count =
      std::tuple_size_v<std::remove_cvref_t<decltype(schema::describe<T>.fields)>>;

  // The text carries its own trailing comma, so the call belongs right after an opening brace and
  // a member has to follow it.
  void noise() {
    if (style_.unknown_members) w_.raw(std::string_view("\"~\":[1,{\"y\":null}],"));
  }

  // Writes one field with the kind its description names, not by its C++ type alone. F::member is
  // a member pointer, so v.*F::member reads the field from v.
  template <class T, std::size_t I>
  void field(const T& v) {
    using F = std::remove_cvref_t<decltype(std::get<I>(schema::describe<T>.fields))>;
    value<typename F::Kind>(v.*F::member);
  }

  template <class T>
  void object(const T& v) {
    w_.raw('{');
    noise();
    // Stays true after noise(), which has already supplied its comma; it tracks described fields
    // alone.
    bool first = true;
    // The fold runs the inner lambda once per field, in the order of the description. A return
    // inside it therefore skips that one field and not the rest.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            constexpr const auto& f = std::get<I>(schema::describe<T>.fields);
            using F = std::remove_cvref_t<decltype(f)>;
            // Must be if constexpr, so that empty() is not required of field types that lack it.
            if constexpr (f.omit_empty) {
              if ((v.*F::member).empty()) return;
            }
            w_.key(f.name, !first);
            first = false;
            field<T, I>(v);
          }(),
          ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    w_.raw('}');
  }

  template <class T>
  void array(const T& v) {
    w_.raw('[');
    // Fields are known by position here, so omit_empty is not consulted: leaving out an empty
    // field would shift those after it. The void() arm gives both sides of the conditional the
    // same type.
    [&]<std::size_t... I>(std::index_sequence<I...>) { ((I ? w_.raw(',') : void(), field<T, I>(v)), ...); }
    (std::make_index_sequence<field_count<T>>{});
    w_.raw(']');
  }

  // One union value in the envelope form of its nesting level.
  template <class F>
  void envelope(std::string_view name, bool unit, F&& content) {
    // With levels {Array, ContentFirst} the message is [tag, content], a union inside it is
    // written content first, and one deeper still falls back to tag first.
    EnvelopeStyle s = level_ < style_.levels.size() ? style_.levels[level_] : EnvelopeStyle::TagFirst;
    // Raised before content() runs, so that a union nested in the content reads the next entry of
    // the list.
    ++level_;
    switch (s) {
      case EnvelopeStyle::TagFirst:
        w_.raw('{');
        noise();
        w_.raw(std::string_view("\"t\":"));
        w_.str(name);
        // A unit has no content, and in this form the member is simply left out: {"t":"Test"}. The
        // other two forms write null in its place.
        if (!unit) {
          w_.raw(std::string_view(",\"c\":"));
          content();
        }
        w_.raw('}');
        break;
      case EnvelopeStyle::ContentFirst:
        w_.raw('{');
        noise();
        w_.raw(std::string_view("\"c\":"));
        if (unit) {
          w_.null();
        } else {
          content();
        }
        w_.raw(std::string_view(",\"t\":"));
        w_.str(name);
        w_.raw('}');
        break;
      case EnvelopeStyle::Array:
        w_.raw('[');
        w_.str(name);
        w_.raw(',');
        // The null keeps the array at two elements for a unit too.
        if (unit) {
          w_.null();
        } else {
          content();
        }
        w_.raw(']');
        break;
    }
    // Undone after the content, so that sibling unions in a list get the same style.
    --level_;
  }

  template <class U, std::size_t I>
  void alternative(const U& u) {
    using A = schema::alternative<U, I>;
    using D = schema::form_of<A>;
    const A& a = std::get<I>(u);
    // A newtype puts its field in the content bare, without a wrapper. A struct variant is written
    // as an object even when records_as_arrays is set, as that setting is read for records alone.
    // For a unit the lambda is empty and envelope() does not call it.
    envelope(schema::variant_name<U, I>, schema::is_unit_form<D>, [&] {
      if constexpr (schema::is_newtype_form<D>) {
        using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
        value<typename F::Kind>(a.*F::member);
      } else if constexpr (schema::is_tuple_form<D> || schema::is_tuple_variant_form<D>) {
        array(a);
      } else if constexpr (schema::is_struct_variant_form<D>) {
        object(a);
      }
    });
  }

  template <class U>
  void name_form(const U& u) {
    // Index in variant_names of the current alternative's first name. An enum alternative takes up
    // as many names as it has enumerators, another alternative takes one. With an enum of three
    // names followed by a payload, enumerator 2 is at 0 + 2 and the payload at 3. It has to grow
    // for inactive alternatives as well.
    std::size_t base = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            using A = schema::alternative<U, I>;
            if constexpr (std::is_enum_v<A>) {
              // The enumerator's value serves as the offset, so the enumerators must count up from
              // 0 in the order of the names.
              if (u.index() == I) w_.str(schema::variant_names<U>[base + static_cast<std::size_t>(std::get<I>(u))]);
              base += schema::describe<A>.names.size();
            } else {
              if (u.index() == I) {
                w_.raw('{');
                w_.str(schema::variant_names<U>[base]);
                w_.raw(':');
                using F = std::remove_cvref_t<decltype(schema::describe<A>.field)>;
                value<typename F::Kind>(std::get<I>(u).*F::member);
                w_.raw('}');
              }
              base += 1;
            }
          }(),
          ...);
    }
    (std::make_index_sequence<std::variant_size_v<U>>{});
  }

  template <class T>
  void described(const T& v) {
    using D = schema::form_of<T>;
    if constexpr (schema::is_record_form<D>) {
      if (!style_.records_as_arrays) {
        object(v);
      } else {
        array(v);
      }
    } else if constexpr (schema::is_tuple_form<D>) {
      array(v);
    } else if constexpr (schema::is_envelope_form<D>) {
      // The || fold stops at the active alternative, so exactly one envelope is written.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((v.index() == I ? (alternative<T, I>(v), true) : false) || ...);
      }
      (std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (schema::is_envelope_enum_form<D>) {
      envelope(schema::variant_names<T>[static_cast<std::size_t>(v)], true, [] {});
    } else if constexpr (schema::is_name_enum_form<D>) {
      // A bare string with no envelope, so level_ does not change; the same holds for name_form().
      w_.str(schema::variant_names<T>[static_cast<std::size_t>(v)]);
    } else {
      name_form(v);
    }
  }

  // Held by reference: the style must outlive the writer, so do not construct one from a
  // temporary.
  const WriteStyle& style_;
  libquillmar::ipc::json::Writer w_;
  std::size_t level_ = 0;
};

inline std::string data_to_json_styled(const ipc::Data& d, const WriteStyle& style) {
  StyledWriter w(style);
  w.value<schema::kind::Auto>(d);
  return w.take();
}

// Writes the value on its own, not wrapped in a message, so its outermost envelope is level 0. The
// style is a named local because the writer keeps a reference to it.
inline std::string fs_to_json(const ipc::FS& f) {
  WriteStyle style;
  StyledWriter w(style);
  w.value<schema::kind::Auto>(f);
  return w.take();
}

}  // namespace ipc_test
