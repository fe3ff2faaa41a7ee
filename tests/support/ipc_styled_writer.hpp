#pragma once
// The schema's writer in the other forms that the readers accept, for the
// tests: each union nesting level may be written tag first, content first or
// as the array [tag, content], plain records as arrays of their fields, and
// an unknown member may be put first in every envelope, struct variant and
// record object. So every form can be produced from one table of values.
// With the default style it writes what data_to_json writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/ipc/data.hpp"
#include "src/ipc/json_write.hpp"
#include "src/ipc/json_writer.hpp"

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

class StyledWriter : public ipc::json::SchemaWriter<StyledWriter, ipc::json::Writer> {
 public:
  StyledWriter(ipc::json::Writer& w, const WriteStyle& style) : SchemaWriter(w), style_(style) {}

  void object_open() {
    sink().raw('{');
    noise();
  }

  template <class T>
  void record(const T& v) {
    if (style_.records_as_arrays) {
      fields_array(v);
    } else {
      fields_object(v);
    }
  }

  template <class U, std::size_t I>
  void alternative(const U& u) {
    using A = schema::alternative<U, I>;
    envelope(schema::variant_name<U, I>, schema::is_unit_form<schema::form_of<A>>,
             [&] { this->template content<U, I>(std::get<I>(u)); });
  }

  template <class E>
  void envelope_enum(E e) {
    envelope(schema::variant_names<E>[static_cast<std::size_t>(e)], true, [] {});
  }

 private:
  void noise() {
    if (style_.unknown_members) sink().raw(std::string_view("\"~\":[1,{\"y\":null}],"));
  }

  // One union value in the envelope form of its nesting level.
  template <class F>
  void envelope(std::string_view name, bool unit, F&& content) {
    auto& w = sink();
    const EnvelopeStyle s = level_ < style_.levels.size() ? style_.levels[level_] : EnvelopeStyle::TagFirst;
    ++level_;
    auto content_or_null = [&] {
      if (unit) {
        w.null();
      } else {
        content();
      }
    };
    switch (s) {
      case EnvelopeStyle::TagFirst:
        w.raw('{');
        noise();
        w.raw(std::string_view("\"t\":"));
        w.str(name);
        if (!unit) {
          w.raw(std::string_view(",\"c\":"));
          content();
        }
        w.raw('}');
        break;
      case EnvelopeStyle::ContentFirst:
        w.raw('{');
        noise();
        w.raw(std::string_view("\"c\":"));
        content_or_null();
        w.raw(std::string_view(",\"t\":"));
        w.str(name);
        w.raw('}');
        break;
      case EnvelopeStyle::Array:
        w.raw('[');
        w.str(name);
        w.raw(',');
        content_or_null();
        w.raw(']');
        break;
    }
    --level_;
  }

  const WriteStyle& style_;
  std::size_t level_ = 0;
};

inline std::string data_to_json_styled(const ipc::Data& d, const WriteStyle& style) {
  ipc::json::Writer w;
  StyledWriter(w, style).value<schema::kind::Auto>(d);
  return w.take();
}

inline std::string fs_to_json(const ipc::FS& f) {
  ipc::json::Writer w;
  const WriteStyle style;
  StyledWriter(w, style).value<schema::kind::Auto>(f);
  return w.take();
}

}  // namespace ipc_test
