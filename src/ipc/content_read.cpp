// Reading payloads from a buffered ContentTree. Every reader takes a node and
// returns a whole value or one unpositioned error; nothing partial survives.
#include "src/ipc/content_read.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "src/ipc/data_names.hpp"
#include "src/ipc/data_read.hpp"
#include "src/ipc/json_read.hpp"

namespace libquillmar::ipc {

namespace {

namespace cfg = zeb_common::config;
using K = ContentNode::Kind;
using N = ContentNode;
using json::Error;
using json::fail;
using json::Result;
using json::Status;

Error type_error(const N& n, std::string_view expected) { return json::invalid_type(describe_content(n), expected); }

template <class T, class R>
Status put(T& field, R&& r) {
  if (!r) return fail(std::move(r.error()));
  field = std::move(*r);
  return {};
}

void wipe(Bytes& b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

std::string in_sequence(std::size_t k) {
  return k == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", k);
}

// ------------------------------------------------------------ field kinds

Result<bool> t_bool(const N& n) {
  if (n.kind() == K::Bool) return n.boolean();
  return fail(type_error(n, "a boolean"));
}

template <class T>
Result<T> t_int(const N& n, std::string_view kind) {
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

Result<std::int32_t> t_i32(const N& n) { return t_int<std::int32_t>(n, "i32"); }
Result<std::int64_t> t_i64(const N& n) { return t_int<std::int64_t>(n, "i64"); }
Result<std::uint32_t> t_u32(const N& n) { return t_int<std::uint32_t>(n, "u32"); }
Result<std::uint64_t> t_u64(const N& n) { return t_int<std::uint64_t>(n, "u64"); }
Result<std::uint64_t> t_count(const N& n) { return t_int<std::uint64_t>(n, json::kCountKind); }

Result<float> t_f32(const N& n) {
  switch (n.kind()) {
    case K::F64: return json::narrow_to_f32(n.f64());
    case K::U64: return static_cast<float>(n.u64());
    case K::I64: return static_cast<float>(n.i64());
    default: return fail(type_error(n, "f32"));
  }
}

Result<std::string> t_string(const N& n) {
  if (n.kind() == K::Text) return std::string(n.text());
  return fail(type_error(n, "a string"));
}

template <class T, class F>
Result<std::optional<T>> t_optional(const N& n, F&& inner) {
  if (n.is_null()) return std::optional<T>();
  auto v = inner(n);
  if (!v) return fail(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

Result<std::optional<std::string>> t_opt_string(const N& n) { return t_optional<std::string>(n, t_string); }
Result<std::optional<bool>> t_opt_bool(const N& n) { return t_optional<bool>(n, t_bool); }

Result<char32_t> t_char(const N& n) {
  if (n.kind() != K::Text) return fail(type_error(n, "a character"));
  if (json::count_scalars(n.text()) != 1) return fail(json::invalid_value(describe_content(n), "a character"));
  return json::first_scalar(n.text());
}

// Integers 0 to 255 from a list, into `out` (reserved up to `cap`). A byte
// string may be a key half: what was read is wiped on failure.
Status t_bytes_from_list(const N& n, Bytes& out, std::size_t cap) {
  out.reserve(std::min(n.size(), cap));
  for (const N& e : n.elements()) {
    auto b = t_int<std::uint8_t>(e, "u8");
    if (!b) {
      wipe(out);
      return fail(std::move(b.error()));
    }
    out.push_back(*b);
  }
  return {};
}

Result<Bytes> t_byte_list(const N& n) {
  if (n.kind() != K::List) return fail(type_error(n, "a sequence"));
  Bytes out;
  if (auto s = t_bytes_from_list(n, out, kReserveByteList); !s) return fail(std::move(s.error()));
  return out;
}

Result<Bytes> t_byte_buffer(const N& n) {
  if (n.kind() == K::Text) {
    std::string_view t = n.text();
    return Bytes(t.begin(), t.end());
  }
  if (n.kind() != K::List) return fail(type_error(n, "byte array"));
  Bytes out;
  if (auto s = t_bytes_from_list(n, out, kReserveByteBuffer); !s) return fail(std::move(s.error()));
  return out;
}

// ------------------------------------------------------------------ shapes

// A tuple of `count` elements; `elem(i, node)` reads element i.
template <class F>
Status t_tuple(const N& n, std::string_view expected, std::string_view expected_len, std::size_t count, F&& elem) {
  if (n.kind() != K::List) return fail(type_error(n, expected));
  const std::size_t k = n.size();
  for (std::size_t i = 0; i < std::min(k, count); ++i) {
    if (auto s = elem(i, n.element(i)); !s) return s;
  }
  if (k < count) return fail(json::invalid_length(k, expected_len));
  if (k > count) return fail(json::invalid_length(k, in_sequence(count)));
  return {};
}

template <class F>
Status t_tuple(const N& n, std::size_t count, F&& elem) {
  const std::string exp = fmt::format("a tuple of size {}", count);
  return t_tuple(n, exp, exp, count, std::forward<F>(elem));
}

// A struct variant or a record in its object form, every field required.
// `match(name)` gives the field index (names.size() for none).
template <class M, class F>
Status t_struct(const N& n, std::string_view expected, NameList names, M&& match, F&& field) {
  if (n.kind() != K::Object) return fail(type_error(n, expected));
  std::uint32_t seen = 0;
  for (std::size_t m = 0; m < n.size(); ++m) {
    std::size_t i = match(n.name(m).text());
    if (i >= names.size()) continue;
    if (seen & (1u << i)) return fail(json::duplicate_field(names[i]));
    if (auto s = field(i, n.value(m)); !s) return s;
    seen |= 1u << i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!(seen & (1u << i))) return fail(json::missing_field(names[i]));
  }
  return {};
}

template <class F>
Status t_struct(const N& n, std::string_view expected, NameList names, F&& field) {
  return t_struct(
      n, expected, names, [&](std::string_view k) { return match_name(names, k); }, std::forward<F>(field));
}

std::string unit_variant_text(std::string_view u, std::string_view v) {
  return fmt::format("unit variant {}::{}", u, v);
}

Status t_unit_content(const N& n, std::string_view union_name, std::string_view variant) {
  if (n.is_null()) return {};
  return fail(type_error(n, unit_variant_text(union_name, variant)));
}

// The member value of a variant without data in the one-member object form.
Status t_unit_member(const N& v) {
  if (v.is_null() || (v.kind() == K::Object && v.size() == 0)) return {};
  return fail(type_error(v, "unit"));
}

using Matcher = Result<std::size_t> (*)(std::string_view);

template <std::size_t Count>
Result<std::size_t> match_in(const std::array<std::string_view, Count>& names, std::string_view name) {
  std::size_t i = match_name(names, name);
  if (i == names.size()) return fail(json::unknown_variant(name, names));
  return i;
}

Result<std::size_t> match_custom_event(std::string_view s) { return match_in(kCustomEventNames, s); }
Result<std::size_t> match_data_control(std::string_view s) { return match_in(kDataControlNames, s); }
Result<std::size_t> match_keyboard_response(std::string_view s) { return match_in(kDataKeyboardResponseNames, s); }
Result<std::size_t> match_privacy_mode_state(std::string_view s) { return match_in(kPrivacyModeStateNames, s); }
Result<std::size_t> match_switch_mode(std::string_view s) { return match_in(kSwitchSidesUuidModeNames, s); }
Result<std::size_t> match_job_result(std::string_view s) { return match_in(kJobResultNames, s); }

// A union written as a text or a one-member object: the variant and its
// member value (nullptr for a bare text).
struct NameForm {
  std::size_t index;
  const N* value;
};

Result<NameForm> t_name_form(const N& n, Matcher match) {
  if (n.kind() == K::Text) {
    auto i = match(n.text());
    if (!i) return fail(std::move(i.error()));
    return NameForm{*i, nullptr};
  }
  if (n.kind() == K::Object) {
    if (n.size() != 1) return fail(json::invalid_value("map", "map with a single key"));
    auto i = match(n.name(0).text());
    if (!i) return fail(std::move(i.error()));
    return NameForm{*i, &n.value(0)};
  }
  return fail(type_error(n, "string or map"));
}

// The tag of a nested union in its object form.
Result<std::size_t> t_tag(const N& n, Matcher match) {
  auto f = t_name_form(n, match);
  if (!f) return fail(std::move(f.error()));
  if (f->value) {
    if (auto s = t_unit_member(*f->value); !s) return fail(std::move(s.error()));
  }
  return f->index;
}

// The tag of a nested union in its array form: a name or the variant index.
Result<std::size_t> t_variant_index(const N& n, Matcher match, std::size_t count) {
  if (n.kind() == K::Text) return match(n.text());
  if (n.kind() == K::U64) {
    if (n.u64() < count) return static_cast<std::size_t>(n.u64());
    return fail(json::invalid_value(describe_content(n), fmt::format("variant index 0 <= i < {}", count)));
  }
  return fail(type_error(n, "variant identifier"));
}

// A nested union in the envelope form, from a tree value. `content(i, node)`
// reads variant i's content; `absent(i)` gives the value without "c", if any.
template <class U, class C, class A>
Result<U> t_union(const N& n, std::string_view expected, Matcher match, std::size_t count, C&& content, A&& absent) {
  if (n.kind() == K::List) {
    const std::size_t k = n.size();
    if (k == 0) return fail(json::invalid_length(0, expected));
    auto i = t_variant_index(n.element(0), match, count);
    if (!i) return fail(std::move(i.error()));
    if (k == 1) return fail(json::invalid_length(1, expected));
    Result<U> v = content(*i, n.element(1));
    if (!v) return v;
    if (k > 2) return fail(json::invalid_length(k, in_sequence(2)));
    return v;
  }
  if (n.kind() != K::Object) return fail(type_error(n, expected));
  std::optional<std::size_t> tag;
  const N* held = nullptr;
  std::optional<U> value;
  for (std::size_t m = 0; m < n.size(); ++m) {
    std::string_view key = n.name(m).text();
    const N& v = n.value(m);
    if (key == "t") {
      if (tag) return fail(json::duplicate_field("t"));
      auto t = t_tag(v, match);
      if (!t) return fail(std::move(t.error()));
      tag = *t;
      if (held) {
        auto r = content(*tag, *held);
        if (!r) return fail(std::move(r.error()));
        value.emplace(std::move(*r));
      }
    } else if (key == "c") {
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
  if (!tag) return fail(json::missing_field("t"));
  if (value) return std::move(*value);
  std::optional<U> a = absent(*tag);
  if (!a) return fail(json::missing_field("c"));
  return std::move(*a);
}

template <class U>
std::optional<U> required(std::size_t) {
  return std::nullopt;
}

// ------------------------------------------------------------ records

Result<std::pair<std::int32_t, std::int32_t>> t_i32_pair(const N& n, std::string_view union_name,
                                                         std::string_view variant) {
  std::pair<std::int32_t, std::int32_t> p;
  const std::string exp = fmt::format("tuple variant {}::{}", union_name, variant);
  const std::string exp_len = exp + " with 2 elements";
  auto s = t_tuple(n, exp, exp_len, 2,
                   [&](std::size_t i, const N& e) { return put(i == 0 ? p.first : p.second, t_i32(e)); });
  if (!s) return fail(std::move(s.error()));
  return p;
}

Result<std::pair<std::string, std::string>> t_string_pair(const N& n) {
  std::pair<std::string, std::string> p;
  auto s = t_tuple(n, 2, [&](std::size_t i, const N& e) { return put(i == 0 ? p.first : p.second, t_string(e)); });
  if (!s) return fail(std::move(s.error()));
  return p;
}

// One field of a lenient record: a value that does not read leaves the field
// at its empty value.
template <class T, class R>
void lenient(T& field, R&& r, std::size_t& defaulted) {
  if (r) {
    field = std::move(*r);
  } else {
    field = T{};
    ++defaulted;
  }
}

// A lenient plain record: an object (absent fields empty, repeated ones an
// error) or a list of the fields in order (missing tail empty, excess an
// error after the fields were read). `field(i, node)` reads field i.
template <class M, class F>
Status t_lenient_record(const N& n, std::string_view expected, NameList names, M&& match, F&& field) {
  if (n.kind() == K::List) {
    const std::size_t k = n.size();
    for (std::size_t i = 0; i < std::min(k, names.size()); ++i) {
      if (auto s = field(i, n.element(i)); !s) return s;
    }
    if (k > names.size()) return fail(json::invalid_length(k, in_sequence(names.size())));
    return {};
  }
  if (n.kind() != K::Object) return fail(type_error(n, expected));
  std::uint32_t seen = 0;
  for (std::size_t m = 0; m < n.size(); ++m) {
    std::size_t i = match(n.name(m).text());
    if (i >= names.size()) continue;
    if (seen & (1u << i)) return fail(json::duplicate_field(names[i]));
    seen |= 1u << i;
    if (auto s = field(i, n.value(m)); !s) return s;
  }
  return {};
}

template <class V, class F>
Result<std::map<std::string, V>> t_map(const N& n, F&& value) {
  if (n.kind() != K::Object) return fail(type_error(n, "a map"));
  std::map<std::string, V> m;
  for (std::size_t i = 0; i < n.size(); ++i) {
    auto v = value(n.value(i));
    if (!v) return fail(std::move(v.error()));
    m.insert_or_assign(std::string(n.name(i).text()), std::move(*v));
  }
  return m;
}

Result<std::optional<cfg::Socks5Server>> t_opt_socks(const N& n, std::size_t& defaulted) {
  if (n.is_null()) return std::optional<cfg::Socks5Server>();
  auto s = content_read_socks5_server(n, defaulted);
  if (!s) return fail(std::move(s.error()));
  return std::optional<cfg::Socks5Server>(std::move(*s));
}

Result<cfg::Config> t_config(const N& n, std::size_t& defaulted) {
  cfg::Config v;
  auto s =
      t_lenient_record(n, "struct Config", kConfigFields, config_field_id, [&](std::size_t i, const N& e) -> Status {
        switch (i) {
          case 0: lenient(v.id, t_string(e), defaulted); break;
          case 1: lenient(v.enc_id, t_string(e), defaulted); break;
          case 2: lenient(v.password, t_string(e), defaulted); break;
          case 3: lenient(v.salt, t_string(e), defaulted); break;
          case 4: {
            auto p = content_read_byte_pair(e);
            wipe(v.key_pair.first);
            lenient(v.key_pair, std::move(p), defaulted);
            break;
          }
          case 5: lenient(v.key_confirmed, t_bool(e), defaulted); break;
          default: lenient(v.keys_confirmed, content_read_bool_map(e), defaulted); break;
        }
        return {};
      });
  if (!s) {
    wipe(v.key_pair.first);
    return fail(std::move(s.error()));
  }
  return v;
}

Result<cfg::Config2> t_config2(const N& n, std::size_t& defaulted) {
  cfg::Config2 v;
  auto s =
      t_lenient_record(n, "struct Config2", kConfig2Fields, config2_field_id, [&](std::size_t i, const N& e) -> Status {
        switch (i) {
          case 0: lenient(v.rendezvous_server, t_string(e), defaulted); break;
          case 1: lenient(v.nat_type, t_i32(e), defaulted); break;
          case 2: lenient(v.serial, t_i32(e), defaulted); break;
          case 3: lenient(v.unlock_pin, t_string(e), defaulted); break;
          case 4: lenient(v.trusted_devices, t_string(e), defaulted); break;
          case 5: return put(v.socks, t_opt_socks(e, defaulted));  // strict
          default: lenient(v.options, content_read_string_map(e), defaulted); break;
        }
        return {};
      });
  if (!s) return fail(std::move(s.error()));
  return v;
}

// ------------------------------------------------------------ Data content

template <class W, class R>
Result<Data> newtype(R&& r) {
  if (!r) return fail(std::move(r.error()));
  return Data(W{std::move(*r)});
}

template <class T, class F>
Result<Data> data_struct(const N& n, std::size_t variant, NameList names, T value, F&& field) {
  const std::string exp = fmt::format("struct variant Data::{}", kDataVariantNames[variant]);
  auto s = t_struct(n, exp, names, [&](std::size_t i, const N& e) { return field(value, i, e); });
  if (!s) return fail(std::move(s.error()));
  return Data(std::move(value));
}

template <class T, class F>
Result<Data> data_struct(const N& n, std::size_t variant, NameList names,
                         std::size_t (*match)(std::string_view) noexcept, T value, F&& field) {
  const std::string exp = fmt::format("struct variant Data::{}", kDataVariantNames[variant]);
  auto s = t_struct(n, exp, names, match, [&](std::size_t i, const N& e) { return field(value, i, e); });
  if (!s) return fail(std::move(s.error()));
  return Data(std::move(value));
}

Result<Data> t_login(const N& n) {
  data::Login v;
  auto s = t_struct(n, "struct variant Data::Login", kLoginFields, login_field_from_name,
                    [&](std::size_t i, const N& e) -> Status {
                      switch (i) {
                        case 0: return put(v.id, t_i32(e));
                        case 4: return put(v.peer_id, t_string(e));
                        case 5: return put(v.name, t_string(e));
                        case 6: return put(v.avatar, t_string(e));
                        case 8: return put(v.port_forward, t_string(e));
                        default: break;
                      }
                      bool* flags[19] = {nullptr,           &v.is_file_transfer,
                                         &v.is_view_camera, &v.is_terminal,
                                         nullptr,           nullptr,
                                         nullptr,           &v.authorized,
                                         nullptr,           &v.keyboard,
                                         &v.clipboard,      &v.audio,
                                         &v.file,           &v.file_transfer_enabled,
                                         &v.restart,        &v.recording,
                                         &v.block_input,    &v.privacy_mode,
                                         &v.from_switch};
                      return put(*flags[i], t_bool(e));
                    });
  if (!s) return fail(std::move(s.error()));
  return Data(std::move(v));
}

}  // namespace

// ------------------------------------------------------- public readers

json::Result<cfg::Socks5Server> content_read_socks5_server(const ContentNode& n, std::size_t& defaulted) {
  cfg::Socks5Server s;
  auto r = t_lenient_record(
      n, "struct Socks5Server", kSocks5ServerFields,
      [](std::string_view k) { return match_name(kSocks5ServerFields, k); },
      [&](std::size_t i, const N& e) -> Status {
        std::string& f = i == 0 ? s.proxy : i == 1 ? s.username : s.password;
        lenient(f, t_string(e), defaulted);
        return {};
      });
  if (!r) return fail(std::move(r.error()));
  return s;
}

json::Result<std::pair<Bytes, Bytes>> content_read_byte_pair(const ContentNode& n) {
  std::pair<Bytes, Bytes> p;
  auto s = t_tuple(n, 2, [&](std::size_t i, const N& e) { return put(i == 0 ? p.first : p.second, t_byte_list(e)); });
  if (!s) {
    wipe(p.first);
    wipe(p.second);
    return fail(std::move(s.error()));
  }
  return p;
}

json::Result<std::map<std::string, std::string>> content_read_string_map(const ContentNode& n) {
  return t_map<std::string>(n, t_string);
}

json::Result<std::map<std::string, bool>> content_read_bool_map(const ContentNode& n) { return t_map<bool>(n, t_bool); }

json::Result<ConfigPair> content_read_sync_config_records(const ContentNode& n, std::size_t& defaulted) {
  constexpr std::string_view kExp = "a tuple of size 2";
  if (n.kind() != K::List) return fail(type_error(n, kExp));
  if (n.size() == 0) return fail(json::invalid_length(0, kExp));
  // The pair wipes the secret key when it is released on a later failure.
  ConfigPair pair;
  auto a = t_config(n.element(0), defaulted);
  if (!a) return fail(std::move(a.error()));
  pair.config = std::move(*a);
  if (n.size() == 1) return fail(json::invalid_length(1, kExp));
  auto b = t_config2(n.element(1), defaulted);
  if (!b) return fail(std::move(b.error()));
  pair.config2 = std::move(*b);
  if (n.size() > 2) return fail(json::invalid_length(n.size(), in_sequence(2)));
  return pair;
}

json::Result<ipc::Cursor> content_read_cursor(const ContentNode& n) {
  ipc::Cursor v;
  auto field = [&](std::size_t i, const N& e) -> Status {
    switch (i) {
      case 0: return put(v.x, t_f32(e));
      case 1: return put(v.y, t_f32(e));
      case 2: return put(v.argb, t_u32(e));
      case 3: return put(v.btns, t_i32(e));
      default: return put(v.text, t_string(e));
    }
  };
  Status s = n.kind() == K::List ? t_tuple(n, "struct Cursor", "struct Cursor with 5 elements", 5, field)
                                 : t_struct(n, "struct Cursor", kCursorFields, field);
  if (!s) return fail(std::move(s.error()));
  return v;
}

json::Result<Key> content_read_key(const ContentNode& n) {
  auto f = t_name_form(n, key_from_name);
  if (!f) return fail(std::move(f.error()));
  if (f->index < kNamedKeyCount) {
    if (f->value) {
      if (auto s = t_unit_member(*f->value); !s) return fail(std::move(s.error()));
    }
    return Key(static_cast<NamedKey>(f->index));
  }
  if (!f->value) return fail(json::invalid_type("unit variant", "newtype variant"));
  if (f->index == 80) {
    auto ch = t_char(*f->value);
    if (!ch) return fail(std::move(ch.error()));
    return Key(KeyLayout{*ch});
  }
  auto code = t_int<std::uint16_t>(*f->value, "u16");
  if (!code) return fail(std::move(code.error()));
  return Key(KeyRaw{*code});
}

namespace {
template <class E>
Result<E> t_dataless(const N& n, Matcher match) {
  auto f = t_name_form(n, match);
  if (!f) return fail(std::move(f.error()));
  if (f->value) {
    if (auto s = t_unit_member(*f->value); !s) return fail(std::move(s.error()));
  }
  return static_cast<E>(f->index);
}
}  // namespace

json::Result<MouseButton> content_read_mouse_button(const ContentNode& n) {
  return t_dataless<MouseButton>(n, mouse_button_from_name);
}

json::Result<SwitchSidesUuidMode> content_read_switch_sides_uuid_mode(const ContentNode& n) {
  return t_dataless<SwitchSidesUuidMode>(n, match_switch_mode);
}

json::Result<JobResult> content_read_job_result(const ContentNode& n) {
  auto f = t_name_form(n, match_job_result);
  if (!f) return fail(std::move(f.error()));
  if (!f->value) return fail(json::invalid_type("unit variant", "newtype variant"));
  if (f->index == 0) {
    auto b = t_byte_list(*f->value);
    if (!b) return fail(std::move(b.error()));
    return JobResult(std::move(*b));
  }
  auto s = t_string(*f->value);
  if (!s) return fail(std::move(s.error()));
  return JobResult(std::unexpect, std::move(*s));
}

// ------------------------------------------------------------ nested unions

json::Result<DataKeyboard> content_read_data_keyboard(std::size_t variant, const ContentNode& n) {
  if (variant == 0) {
    auto s = t_string(n);
    if (!s) return fail(std::move(s.error()));
    return DataKeyboard(keyboard::Sequence{std::move(*s)});
  }
  auto k = content_read_key(n);
  if (!k) return fail(std::move(k.error()));
  switch (variant) {
    case 1: return DataKeyboard(keyboard::KeyDown{*k});
    case 2: return DataKeyboard(keyboard::KeyUp{*k});
    case 3: return DataKeyboard(keyboard::KeyClick{*k});
    default: return DataKeyboard(keyboard::GetKeyState{*k});
  }
}

json::Result<DataKeyboard> content_read_data_keyboard_value(const ContentNode& n) {
  return t_union<DataKeyboard>(n, "adjacently tagged enum DataKeyboard", data_keyboard_variant_from_name,
                               kDataKeyboardNames.size(), content_read_data_keyboard, required<DataKeyboard>);
}

json::Result<DataKeyboardResponse> content_read_data_keyboard_response(std::size_t, const ContentNode& n) {
  auto b = t_bool(n);
  if (!b) return fail(std::move(b.error()));
  return DataKeyboardResponse(keyboard_response::GetKeyState{*b});
}

json::Result<DataKeyboardResponse> content_read_data_keyboard_response_value(const ContentNode& n) {
  return t_union<DataKeyboardResponse>(n, "adjacently tagged enum DataKeyboardResponse", match_keyboard_response,
                                       kDataKeyboardResponseNames.size(), content_read_data_keyboard_response,
                                       required<DataKeyboardResponse>);
}

json::Result<DataMouse> content_read_data_mouse(std::size_t variant, const ContentNode& n) {
  switch (variant) {
    case 0:
    case 1: {
      auto p = t_i32_pair(n, "DataMouse", kDataMouseNames[variant]);
      if (!p) return fail(std::move(p.error()));
      if (variant == 0) return DataMouse(mouse::MoveTo{p->first, p->second});
      return DataMouse(mouse::MoveRelative{p->first, p->second});
    }
    case 2:
    case 3:
    case 4: {
      auto b = content_read_mouse_button(n);
      if (!b) return fail(std::move(b.error()));
      if (variant == 2) return DataMouse(mouse::Down{*b});
      if (variant == 3) return DataMouse(mouse::Up{*b});
      return DataMouse(mouse::Click{*b});
    }
    case 5:
    case 6: {
      auto v = t_i32(n);
      if (!v) return fail(std::move(v.error()));
      if (variant == 5) return DataMouse(mouse::ScrollX{*v});
      return DataMouse(mouse::ScrollY{*v});
    }
    default:
      if (auto s = t_unit_content(n, "DataMouse", "Refresh"); !s) return fail(std::move(s.error()));
      return DataMouse(mouse::Refresh{});
  }
}

json::Result<DataMouse> content_read_data_mouse_value(const ContentNode& n) {
  return t_union<DataMouse>(n, "adjacently tagged enum DataMouse", data_mouse_variant_from_name, kDataMouseNames.size(),
                            content_read_data_mouse, [](std::size_t i) {
                              return i == 7 ? std::optional<DataMouse>(mouse::Refresh{}) : std::nullopt;
                            });
}

json::Result<DataControl> content_read_data_control(std::size_t, const ContentNode& n) {
  control::Resolution r;
  auto s = t_struct(n, "struct variant DataControl::Resolution", kResolutionFields, [&](std::size_t i, const N& e) {
    std::int32_t& f = i == 0 ? r.minx : i == 1 ? r.maxx : i == 2 ? r.miny : r.maxy;
    return put(f, t_i32(e));
  });
  if (!s) return fail(std::move(s.error()));
  return DataControl(r);
}

json::Result<DataControl> content_read_data_control_value(const ContentNode& n) {
  return t_union<DataControl>(n, "adjacently tagged enum DataControl", match_data_control, kDataControlNames.size(),
                              content_read_data_control, required<DataControl>);
}

json::Result<DataPortableService> content_read_data_portable_service(std::size_t variant, const ContentNode& n) {
  switch (variant) {
    case 0:
    case 1:
    case 8:
    case 9: {
      if (auto s = t_unit_content(n, "DataPortableService", kDataPortableServiceNames[variant]); !s) {
        return fail(std::move(s.error()));
      }
      if (variant == 0) return DataPortableService(portable::Ping{});
      if (variant == 1) return DataPortableService(portable::Pong{});
      if (variant == 8) return DataPortableService(portable::RequestStart{});
      return DataPortableService(portable::WillClose{});
    }
    case 2: {
      auto s = t_string(n);
      if (!s) return fail(std::move(s.error()));
      return DataPortableService(portable::AuthToken{std::move(*s)});
    }
    case 3:
    case 10: {
      auto b = t_bool(n);
      if (!b) return fail(std::move(b.error()));
      if (variant == 3) return DataPortableService(portable::AuthResult{*b});
      return DataPortableService(portable::CmShowElevation{*b});
    }
    case 4: {
      auto c = t_optional<std::uint64_t>(n, t_count);
      if (!c) return fail(std::move(c.error()));
      return DataPortableService(portable::ConnCount{*c});
    }
    case 5: {
      portable::Mouse m;
      auto s = t_tuple(n, 6, [&](std::size_t k, const N& e) -> Status {
        switch (k) {
          case 0: return put(m.a, t_byte_list(e));
          case 1: return put(m.b, t_i32(e));
          case 2: return put(m.c, t_string(e));
          case 3: return put(m.d, t_u32(e));
          case 4: return put(m.e, t_bool(e));
          default: return put(m.f, t_bool(e));
        }
      });
      if (!s) return fail(std::move(s.error()));
      return DataPortableService(std::move(m));
    }
    case 6: {
      portable::Pointer p;
      auto s = t_tuple(n, 2, [&](std::size_t k, const N& e) -> Status {
        if (k == 0) return put(p.a, t_byte_list(e));
        return put(p.b, t_i32(e));
      });
      if (!s) return fail(std::move(s.error()));
      return DataPortableService(std::move(p));
    }
    default: {
      auto b = t_byte_list(n);
      if (!b) return fail(std::move(b.error()));
      return DataPortableService(portable::Key{std::move(*b)});
    }
  }
}

json::Result<DataPortableService> content_read_data_portable_service_value(const ContentNode& n) {
  return t_union<DataPortableService>(n, "adjacently tagged enum DataPortableService",
                                      data_portable_service_variant_from_name, kDataPortableServiceNames.size(),
                                      content_read_data_portable_service,
                                      [](std::size_t i) -> std::optional<DataPortableService> {
                                        switch (i) {
                                          case 0: return portable::Ping{};
                                          case 1: return portable::Pong{};
                                          case 4: return portable::ConnCount{};
                                          case 8: return portable::RequestStart{};
                                          case 9: return portable::WillClose{};
                                          default: return std::nullopt;
                                        }
                                      });
}

json::Result<PrivacyModeState> content_read_privacy_mode_state(std::size_t variant, const ContentNode& n) {
  if (auto s = t_unit_content(n, "PrivacyModeState", kPrivacyModeStateNames[variant]); !s) {
    return fail(std::move(s.error()));
  }
  return static_cast<PrivacyModeState>(variant);
}

json::Result<PrivacyModeState> content_read_privacy_mode_state_value(const ContentNode& n) {
  return t_union<PrivacyModeState>(n, "adjacently tagged enum PrivacyModeState", match_privacy_mode_state,
                                   kPrivacyModeStateNames.size(), content_read_privacy_mode_state, [](std::size_t i) {
                                     return std::optional<PrivacyModeState>(static_cast<PrivacyModeState>(i));
                                   });
}

json::Result<CustomEvent> content_read_custom_event(std::size_t variant, const ContentNode& n) {
  if (variant == 0) {
    auto v = content_read_cursor(n);
    if (!v) return fail(std::move(v.error()));
    return CustomEvent(custom_event::Cursor{std::move(*v)});
  }
  if (auto s = t_unit_content(n, "CustomEvent", kCustomEventNames[variant]); !s) return fail(std::move(s.error()));
  if (variant == 1) return CustomEvent(custom_event::Clear{});
  return CustomEvent(custom_event::Exit{});
}

json::Result<CustomEvent> content_read_custom_event_value(const ContentNode& n) {
  return t_union<CustomEvent>(n, "adjacently tagged enum CustomEvent", match_custom_event, kCustomEventNames.size(),
                              content_read_custom_event, [](std::size_t i) -> std::optional<CustomEvent> {
                                if (i == 1) return custom_event::Clear{};
                                if (i == 2) return custom_event::Exit{};
                                return std::nullopt;
                              });
}

// ------------------------------------------------------------------ FS

namespace {
Result<std::vector<std::pair<std::string, std::uint64_t>>> t_fs_files(const N& n) {
  if (n.kind() != K::List) return fail(type_error(n, "a sequence"));
  std::vector<std::pair<std::string, std::uint64_t>> files;
  files.reserve(std::min(n.size(), kReserveFilePairs));
  for (const N& e : n.elements()) {
    std::pair<std::string, std::uint64_t> p;
    auto s = t_tuple(e, 2, [&](std::size_t k, const N& x) -> Status {
      if (k == 0) return put(p.first, t_string(x));
      return put(p.second, t_u64(x));
    });
    if (!s) return fail(std::move(s.error()));
    files.push_back(std::move(p));
  }
  return files;
}
}  // namespace

json::Result<FS> content_read_fs_variant(std::size_t variant, const ContentNode& n) {
  if (variant == 12) {
    auto b = t_byte_list(n);
    if (!b) return fail(std::move(b.error()));
    return FS(fs_job::SendConfirm{std::move(*b)});
  }
  // One set of fields for all the jobs; each job's table decides which
  // member names count, and the names decide where a value goes.
  std::string dir_or_path, new_name, err;
  std::int32_t id = 0, file_num = 0, conn_id = 0;
  bool flag_a = false, flag_b = false;  // the job's first and second boolean
  std::uint32_t offset_blk = 0;
  std::uint64_t u_a = 0, u_b = 0;  // file_size or total_size; last_modified
  Bytes data;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  const NameList fields = fs_fields(variant);
  auto field = [&](std::size_t i, const N& e) -> Status {
    std::string_view name = fields[i];
    if (name == "dir" || name == "path") return put(dir_or_path, t_string(e));
    if (name == "new_name") return put(new_name, t_string(e));
    if (name == "err") return put(err, t_string(e));
    if (name == "id") return put(id, t_i32(e));
    if (name == "file_num") return put(file_num, t_i32(e));
    if (name == "conn_id") return put(conn_id, t_i32(e));
    if (name == "offset_blk") return put(offset_blk, t_u32(e));
    if (name == "file_size" || name == "total_size") return put(u_a, t_u64(e));
    if (name == "last_modified") return put(u_b, t_u64(e));
    if (name == "data") return put(data, t_byte_buffer(e));
    if (name == "files") return put(files, t_fs_files(e));
    const bool second = name == "is_resume" || (name == "overwrite_detection" && variant == 14);
    return put(second ? flag_b : flag_a, t_bool(e));
  };
  const std::string exp = fmt::format("struct variant FS::{}", kFsVariantNames[variant]);
  auto s = t_struct(
      n, exp, fields, [&](std::string_view k) { return fs_field_id(variant, k); }, field);
  if (!s) return fail(std::move(s.error()));
  switch (variant) {
    case 0: return FS(fs_job::ReadEmptyDirs{std::move(dir_or_path), flag_a});
    case 1: return FS(fs_job::ReadDir{std::move(dir_or_path), flag_a});
    case 2: return FS(fs_job::RemoveDir{std::move(dir_or_path), id, flag_a});
    case 3: return FS(fs_job::RemoveFile{std::move(dir_or_path), id, file_num});
    case 4: return FS(fs_job::CreateDir{std::move(dir_or_path), id});
    case 5: return FS(fs_job::NewWrite{std::move(dir_or_path), id, file_num, std::move(files), flag_a, u_a, conn_id});
    case 6: return FS(fs_job::CancelWrite{id});
    case 7: return FS(fs_job::WriteBlock{id, file_num, std::move(data), flag_a});
    case 8: return FS(fs_job::WriteDone{id, file_num});
    case 9: return FS(fs_job::WriteError{id, file_num, std::move(err)});
    case 10: return FS(fs_job::WriteOffset{id, file_num, offset_blk});
    case 11: return FS(fs_job::CheckDigest{id, file_num, u_a, u_b, flag_a, flag_b});
    case 13: return FS(fs_job::Rename{id, std::move(dir_or_path), std::move(new_name)});
    case 14: return FS(fs_job::ReadFile{std::move(dir_or_path), id, file_num, flag_a, conn_id, flag_b});
    case 15: return FS(fs_job::CancelRead{id, conn_id});
    case 16: return FS(fs_job::SendConfirmForRead{id, file_num, flag_a, offset_blk, conn_id});
    default: return FS(fs_job::ReadAllFiles{std::move(dir_or_path), id, flag_a, conn_id});
  }
}

json::Result<FS> content_read_fs(const ContentNode& n) {
  return t_union<FS>(n, "adjacently tagged enum FS", fs_variant_from_name, kFsVariantNames.size(),
                     content_read_fs_variant, required<FS>);
}

// ------------------------------------------------------------ Data dispatch

json::Result<Data> content_read_data(std::size_t variant, const ContentNode& n, std::size_t& defaulted) {
  switch (variant) {
    case 0: return t_login(n);
    case 1:
      return data_struct(n, 1, kChatMessageFields, data::ChatMessage{},
                         [](data::ChatMessage& v, std::size_t, const N& e) { return put(v.text, t_string(e)); });
    case 2:
      return data_struct(n, 2, kSwitchPermissionFields, data::SwitchPermission{},
                         [](data::SwitchPermission& v, std::size_t i, const N& e) -> Status {
                           if (i == 0) return put(v.name, t_string(e));
                           return put(v.enabled, t_bool(e));
                         });
    case 3: return newtype<data::SystemInfo>(t_opt_string(n));
    case 4: return newtype<data::ClickTime>(t_i64(n));
    case 5: return newtype<data::MouseMoveTime>(t_i64(n));
    case 8: return newtype<data::UserSid>(t_optional<std::uint32_t>(n, t_u32));
    case 9: {
      auto r = t_optional<std::pair<std::int64_t, bool>>(n, [](const N& x) -> Result<std::pair<std::int64_t, bool>> {
        std::pair<std::int64_t, bool> p;
        auto s = t_tuple(x, 2, [&](std::size_t i, const N& e) -> Status {
          if (i == 0) return put(p.first, t_i64(e));
          return put(p.second, t_bool(e));
        });
        if (!s) return fail(std::move(s.error()));
        return p;
      });
      return newtype<data::OnlineStatus>(std::move(r));
    }
    case 10: {
      data::Config v;
      auto s = t_tuple(n, 2, [&](std::size_t i, const N& e) -> Status {
        if (i == 0) return put(v.name, t_string(e));
        return put(v.value, t_opt_string(e));
      });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 11: return newtype<data::Options>(t_optional<std::map<std::string, std::string>>(n, content_read_string_map));
    case 12: return newtype<data::NatType>(t_optional<std::int32_t>(n, t_i32));
    case 13: return newtype<data::ConfirmedKey>(t_optional<std::pair<Bytes, Bytes>>(n, content_read_byte_pair));
    case 14: return newtype<data::RawMessage>(t_byte_list(n));
    case 15: return newtype<data::Socks>(t_opt_socks(n, defaulted));
    case 16: return newtype<data::FS>(content_read_fs(n));
    case 18: {
      if (n.is_null()) return Data(data::SyncConfig{});
      auto p = content_read_sync_config_records(n, defaulted);
      if (!p) return fail(std::move(p.error()));
      return Data(data::SyncConfig{Boxed<ConfigPair>(std::move(*p))});
    }
    case 19: return newtype<data::ClipboardFileEnabled>(t_bool(n));
    case 20: {
      data::PrivacyModeState v;
      auto s = t_tuple(n, 3, [&](std::size_t i, const N& e) -> Status {
        if (i == 0) return put(v.impl, t_i32(e));
        if (i == 1) return put(v.state, content_read_privacy_mode_state_value(e));
        return put(v.text, t_string(e));
      });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 23: return newtype<data::Keyboard>(content_read_data_keyboard_value(n));
    case 24: return newtype<data::KeyboardResponse>(content_read_data_keyboard_response_value(n));
    case 25: return newtype<data::Mouse>(content_read_data_mouse_value(n));
    case 26: return newtype<data::Control>(content_read_data_control_value(n));
    case 27: return newtype<data::Theme>(t_string(n));
    case 28: return newtype<data::Language>(t_string(n));
    case 31: return newtype<data::DataPortableService>(content_read_data_portable_service_value(n));
    case 32: return newtype<data::SwitchSidesRequest>(t_string(n));
    case 33: {
      data::SwitchSidesUuid v;
      auto s = t_tuple(n, "tuple variant Data::SwitchSidesUuid", "tuple variant Data::SwitchSidesUuid with 4 elements",
                       4, [&](std::size_t i, const N& e) -> Status {
                         switch (i) {
                           case 0: return put(v.a, t_string(e));
                           case 1: return put(v.b, t_string(e));
                           case 2: return put(v.mode, content_read_switch_sides_uuid_mode(e));
                           default: return put(v.flag, t_opt_bool(e));
                         }
                       });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 35: return newtype<data::UrlLink>(t_string(n));
    case 38: return newtype<data::VoiceCallResponse>(t_bool(n));
    case 39: return newtype<data::CloseVoiceCall>(t_string(n));
    case 40: return newtype<data::FileTransferLog>(t_string_pair(n));
    case 41: return newtype<data::CmErr>(t_string(n));
    case 42:
      return data_struct(n, 42, kReadJobInitResultFields, file_record_field_id_b, data::ReadJobInitResult{},
                         [](data::ReadJobInitResult& v, std::size_t i, const N& e) -> Status {
                           switch (i) {
                             case 0: return put(v.id, t_i32(e));
                             case 1: return put(v.file_num, t_i32(e));
                             case 2: return put(v.include_hidden, t_bool(e));
                             case 3: return put(v.conn_id, t_i32(e));
                             default: return put(v.result, content_read_job_result(e));
                           }
                         });
    case 43:
      // The block itself never travels: a member named "data" is unknown.
      return data_struct(n, 43, kFileBlockFromCMFields, data::FileBlockFromCM{},
                         [](data::FileBlockFromCM& v, std::size_t i, const N& e) -> Status {
                           switch (i) {
                             case 0: return put(v.id, t_i32(e));
                             case 1: return put(v.file_num, t_i32(e));
                             case 2: return put(v.compressed, t_bool(e));
                             default: return put(v.conn_id, t_i32(e));
                           }
                         });
    case 44:
      return data_struct(n, 44, kFileReadDoneFields, data::FileReadDone{},
                         [](data::FileReadDone& v, std::size_t i, const N& e) -> Status {
                           std::int32_t& f = i == 0 ? v.id : i == 1 ? v.file_num : v.conn_id;
                           return put(f, t_i32(e));
                         });
    case 45:
      return data_struct(n, 45, kFileReadErrorFields, data::FileReadError{},
                         [](data::FileReadError& v, std::size_t i, const N& e) -> Status {
                           switch (i) {
                             case 0: return put(v.id, t_i32(e));
                             case 1: return put(v.file_num, t_i32(e));
                             case 2: return put(v.err, t_string(e));
                             default: return put(v.conn_id, t_i32(e));
                           }
                         });
    case 46:
      return data_struct(n, 46, kFileDigestFromCMFields, file_record_field_id_a, data::FileDigestFromCM{},
                         [](data::FileDigestFromCM& v, std::size_t i, const N& e) -> Status {
                           switch (i) {
                             case 0: return put(v.id, t_i32(e));
                             case 1: return put(v.file_num, t_i32(e));
                             case 2: return put(v.last_modified, t_u64(e));
                             case 3: return put(v.file_size, t_u64(e));
                             case 4: return put(v.is_resume, t_bool(e));
                             default: return put(v.conn_id, t_i32(e));
                           }
                         });
    case 47:
      return data_struct(n, 47, kAllFilesResultFields, data::AllFilesResult{},
                         [](data::AllFilesResult& v, std::size_t i, const N& e) -> Status {
                           switch (i) {
                             case 0: return put(v.id, t_i32(e));
                             case 1: return put(v.conn_id, t_i32(e));
                             case 2: return put(v.path, t_string(e));
                             default: return put(v.result, content_read_job_result(e));
                           }
                         });
    case 49: return newtype<data::VideoConnCount>(t_optional<std::uint64_t>(n, t_count));
    case 50: return newtype<data::WaylandScreencastRestoreToken>(t_string_pair(n));
    case 51: return newtype<data::HwCodecConfig>(t_opt_string(n));
    case 52: {
      if (n.kind() != K::List) return fail(type_error(n, "a sequence"));
      std::vector<Bytes> list;
      list.reserve(std::min(n.size(), kReserveByteStrings));
      for (const N& e : n.elements()) {
        auto b = t_byte_buffer(e);
        if (!b) return fail(std::move(b.error()));
        list.push_back(std::move(*b));
      }
      return Data(data::RemoveTrustedDevices{std::move(list)});
    }
    case 54: return newtype<data::InstallOption>(t_optional<std::pair<std::string, std::string>>(n, t_string_pair));
    case 55: return newtype<data::ControllingSessionCount>(t_count(n));
    case 56: {
      if (n.is_null()) return Data(data::SocksWs{});
      SocksWsPayload p;
      auto s = t_tuple(n, 2, [&](std::size_t i, const N& e) -> Status {
        if (i == 0) return put(p.socks, t_opt_socks(e, defaulted));
        return put(p.text, t_string(e));
      });
      if (!s) return fail(std::move(s.error()));
      return Data(data::SocksWs{Boxed<SocksWsPayload>(std::move(p))});
    }
    case 57: return newtype<data::HasNoActiveConns>(t_opt_bool(n));
    case 58: {
      data::Whiteboard v;
      auto s = t_tuple(n, 2, [&](std::size_t i, const N& e) -> Status {
        if (i == 0) return put(v.name, t_string(e));
        return put(v.event, content_read_custom_event_value(e));
      });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 59: return newtype<data::ControlPermissionsRemoteModify>(t_opt_bool(n));
    default: break;
  }
  // The twelve unit variants.
  if (auto s = t_unit_content(n, "Data", kDataVariantNames[variant]); !s) return fail(std::move(s.error()));
  return unit_data(variant);
}

}  // namespace libquillmar::ipc
