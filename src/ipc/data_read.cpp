// The direct reader of IPC messages: the envelope, the per-variant dispatch
// and every payload reader, straight from the text when the tag comes first.
#include "src/ipc/data_read.hpp"

#include "src/ipc/data.hpp"
#include "src/ipc/data_names.hpp"
#include "src/ipc/json_read.hpp"

#include <sodium.h>

namespace libquillmar::ipc::json {

namespace cfg = zeb_common::config;

Result<Bytes> read_byte_list(Cursor& c) {
  if (c.peek_ws() != '[') return fail(c.invalid_type_here("a sequence"));
  if (auto s = c.enter(); !s) return fail(std::move(s.error()));
  Depth depth(c);
  // Elements go to the cursor's scratch first (reserved once, wiped at the
  // end), so a growing key leaves no stray copies behind.
  auto& scratch = c.byte_scratch();
  const std::size_t need = (c.text().size() - c.pos()) / 2 + 1;
  if (scratch.capacity() < need) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve(need);
    bigger.assign(scratch.begin(), scratch.end());
    scratch.resize(scratch.capacity());
    if (!scratch.empty()) sodium_memzero(scratch.data(), scratch.size());
    scratch.swap(bigger);
  }
  const std::size_t base = scratch.size();
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto has = c.seq_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return {};
      // Fast path for the usual short decimal; anything else goes through
      // the general integer reader and its errors.
      const std::string_view t = c.text();
      std::size_t p = c.pos();
      unsigned v = 0;
      std::size_t digits = 0;
      while (p < t.size() && digits < 4 && t[p] >= '0' && t[p] <= '9') {
        v = v * 10 + static_cast<unsigned>(t[p] - '0');
        ++p;
        ++digits;
      }
      bool plain = digits > 0 && digits < 4 && v <= 255 && !(digits > 1 && t[c.pos()] == '0') &&
                   (p >= t.size() || (t[p] != '.' && t[p] != 'e' && t[p] != 'E'));
      if (plain) {
        c.set_pos(p);
        scratch.push_back(static_cast<std::uint8_t>(v));
        continue;
      }
      auto b = read_int<std::uint8_t>(c, "u8");
      if (!b) return fail(std::move(b.error()));
      scratch.push_back(*b);
    }
  }();
  Status r = finish_seq(c, std::move(body));
  Bytes out;
  if (r) out.assign(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end());
  if (scratch.size() > base) sodium_memzero(scratch.data() + base, scratch.size() - base);
  scratch.resize(base);
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<Bytes> read_byte_buffer(Cursor& c) {
  int ch = c.peek_ws();
  if (ch == '"') {
    Bytes out;
    if (auto s = c.string_bytes(out); !s) return fail(std::move(s.error()));
    return out;
  }
  if (ch == '[') return read_byte_list(c);
  return fail(c.invalid_type_here("byte array"));
}

Result<std::optional<std::string>> read_optional_string(Cursor& c) {
  auto n = take_null(c);
  if (!n) return fail(std::move(n.error()));
  if (*n) return std::optional<std::string>();
  auto s = read_string(c);
  if (!s) return fail(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Result<std::size_t> read_variant_name(Cursor& c, NameList names, std::string_view expected) {
  if (c.peek_ws() != '"') return fail(c.invalid_type_here(expected));
  auto v = c.string_view();
  if (!v) return fail(std::move(v.error()));
  std::size_t i = match_name(names, *v);
  if (i == names.size()) return fail(c.fixed(unknown_variant(*v, names)));
  return i;
}

Result<std::size_t> read_tag(Cursor& c, NameList names) {
  if (auto s = c.map_colon(); !s) return fail(std::move(s.error()));
  int ch = c.peek_ws();
  if (ch == '"') return read_variant_name(c, names);
  if (ch == '{') {
    if (auto s = c.enter(); !s) return fail(std::move(s.error()));
    Depth depth(c);
    auto idx = read_variant_name(c, names);
    if (!idx) return idx;
    if (auto s = c.map_colon(); !s) return fail(std::move(s.error()));
    if (auto s = read_unit(c); !s) return fail(std::move(s.error()));
    int e = c.peek_ws();
    if (e == '}') {
      c.bump();
      return idx;
    }
    if (e == -1) return fail(c.syntax_error_here("EOF while parsing an object"));
    return fail(c.syntax_error("expected value"));
  }
  if (ch == -1) return fail(c.syntax_error_here("EOF while parsing a value"));
  return fail(c.syntax_error("expected value"));
}

namespace {

template <class T>
std::optional<T> none() {
  return std::nullopt;
}

// Sets `field` from a reader result.
template <class T, class R>
Status put(T& field, R&& r) {
  if (!r) return fail(std::move(r.error()));
  field = std::move(*r);
  return {};
}

Result<std::int32_t> rd_i32(Cursor& c) { return read_int<std::int32_t>(c, "i32"); }
Result<std::uint32_t> rd_u32(Cursor& c) { return read_int<std::uint32_t>(c, "u32"); }
Result<std::uint64_t> rd_u64(Cursor& c) { return read_int<std::uint64_t>(c, "u64"); }
Result<std::int64_t> rd_i64(Cursor& c) { return read_int<std::int64_t>(c, "i64"); }
Result<std::uint64_t> rd_count(Cursor& c) { return read_int<std::uint64_t>(c, kCountKind); }

template <class T, class F>
Result<std::optional<T>> read_optional(Cursor& c, F&& inner) {
  auto n = take_null(c);
  if (!n) return fail(std::move(n.error()));
  if (*n) return std::optional<T>();
  auto v = inner(c);
  if (!v) return fail(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

std::string unit_variant_text(std::string_view u, std::string_view v) {
  std::string s = "unit variant ";
  s += u;
  s += "::";
  s += v;
  return s;
}

Status read_unit_variant_content(Cursor& c, std::string_view union_name, std::string_view variant) {
  if (c.peek_ws() == 'n') return c.literal("null");
  return fail(c.invalid_type_here(unit_variant_text(union_name, variant)));
}

// ---------------------------------------------------------------- records

void wipe(Bytes& b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

// Also the host key pair: a half read before a failure is wiped.
Result<std::pair<Bytes, Bytes>> read_byte_pair(Cursor& c) {
  std::pair<Bytes, Bytes> p;
  auto s = read_tuple(c, "a tuple of size 2", "a tuple of size 2", 2,
                      [&](std::size_t i) -> Status { return put(i == 0 ? p.first : p.second, read_byte_list(c)); });
  if (!s) {
    wipe(p.first);
    wipe(p.second);
    return fail(std::move(s.error()));
  }
  return p;
}

template <class V, class F>
Result<std::map<std::string, V>> read_map(Cursor& c, F&& value) {
  if (c.peek_ws() != '{') return fail(c.invalid_type_here("a map"));
  if (auto s = c.enter(); !s) return fail(std::move(s.error()));
  Depth depth(c);
  std::map<std::string, V> m;
  Status body = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto has = c.map_next(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) return {};
      std::string k;
      if (auto s = c.string_into(k); !s) return s;
      if (auto s = c.map_colon(); !s) return s;
      auto v = value(c);
      if (!v) return fail(std::move(v.error()));
      // Writers emit sorted keys; appending at the end is then constant time.
      if (m.empty() || std::prev(m.end())->first < k) {
        m.emplace_hint(m.end(), std::move(k), std::move(*v));
      } else {
        m.insert_or_assign(std::move(k), std::move(*v));
      }
    }
  }();
  Status r = finish_map(c, std::move(body));
  if (!r) return fail(std::move(r.error()));
  return m;
}

Result<std::map<std::string, std::string>> read_string_map(Cursor& c) {
  return read_map<std::string>(c, [](Cursor& k) { return read_string(k); });
}
Result<std::map<std::string, bool>> read_bool_map(Cursor& c) {
  return read_map<bool>(c, [](Cursor& k) { return read_bool(k); });
}

Result<cfg::Socks5Server> read_socks5_server(Cursor& c) {
  cfg::Socks5Server s;
  auto r = read_lenient_record(
      c, "struct Socks5Server", kSocks5ServerFields,
      [](std::string_view k) { return match_name(kSocks5ServerFields, k); },
      [&](std::size_t i) -> Status {
        std::string& f = i == 0 ? s.proxy : i == 1 ? s.username : s.password;
        return lenient(c, [&]() -> Status { return put(f, read_string(c)); });
      });
  if (!r) return fail(std::move(r.error()));
  return s;
}

Result<std::optional<cfg::Socks5Server>> read_optional_socks5_server(Cursor& c) {
  int ch = c.peek_ws();
  if (ch == 'n') {
    if (auto s = c.literal("null"); !s) return fail(std::move(s.error()));
    return std::optional<cfg::Socks5Server>();
  }
  if (ch != '{' && ch != '[') return fail(c.invalid_type_here("struct Socks5Server"));
  auto s = read_socks5_server(c);
  if (!s) return fail(std::move(s.error()));
  return std::optional<cfg::Socks5Server>(std::move(*s));
}

Result<cfg::Config> read_config_record(Cursor& c) {
  cfg::Config v;
  auto r = read_lenient_record(c, "struct Config", kConfigFields, config_field_id, [&](std::size_t i) -> Status {
    return lenient(c, [&]() -> Status {
      switch (i) {
        case 0: return put(v.id, read_string(c));
        case 1: return put(v.enc_id, read_string(c));
        case 2: return put(v.password, read_string(c));
        case 3: return put(v.salt, read_string(c));
        case 4: return put(v.key_pair, read_byte_pair(c));
        case 5: return put(v.key_confirmed, read_bool(c));
        default: return put(v.keys_confirmed, read_bool_map(c));
      }
    });
  });
  if (!r) return fail(std::move(r.error()));
  return v;
}

Result<cfg::Config2> read_config2_record(Cursor& c) {
  cfg::Config2 v;
  auto r = read_lenient_record(c, "struct Config2", kConfig2Fields, config2_field_id, [&](std::size_t i) -> Status {
    if (i == 5) return put(v.socks, read_optional_socks5_server(c));  // strict
    return lenient(c, [&]() -> Status {
      switch (i) {
        case 0: return put(v.rendezvous_server, read_string(c));
        case 1: return put(v.nat_type, rd_i32(c));
        case 2: return put(v.serial, rd_i32(c));
        case 3: return put(v.unlock_pin, read_string(c));
        case 4: return put(v.trusted_devices, read_string(c));
        default: return put(v.options, read_string_map(c));
      }
    });
  });
  if (!r) return fail(std::move(r.error()));
  return v;
}

// After the "[" of the pair; the closing "]" is the caller's.
Result<ConfigPair> read_sync_config_records(Cursor& c) {
  bool first = true;
  auto has = c.seq_next(first);
  if (!has) return fail(std::move(has.error()));
  if (!*has) return fail(invalid_length(0, "a tuple of size 2"));
  auto a = read_config_record(c);
  if (!a) return fail(std::move(a.error()));
  has = c.seq_next(first);
  if (!has) return fail(std::move(has.error()));
  if (!*has) return fail(invalid_length(1, "a tuple of size 2"));
  auto b = read_config2_record(c);
  if (!b) {
    wipe(a->key_pair.first);
    return fail(std::move(b.error()));
  }
  return ConfigPair(std::move(*a), std::move(*b));
}

Result<Boxed<ConfigPair>> read_optional_sync_config(Cursor& c) {
  int ch = c.peek_ws();
  if (ch == 'n') {
    if (auto s = c.literal("null"); !s) return fail(std::move(s.error()));
    return Boxed<ConfigPair>();
  }
  if (ch != '[') return fail(c.invalid_type_here("a tuple of size 2"));
  if (auto s = c.enter(); !s) return fail(std::move(s.error()));
  Depth depth(c);
  auto r = finish_seq(c, read_sync_config_records(c));
  if (!r) return fail(std::move(r.error()));  // a ConfigPair wipes its key when released
  return Boxed<ConfigPair>(std::move(*r));
}

Result<ipc::Cursor> read_cursor(Cursor& c) {
  ipc::Cursor v;
  auto field = [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return put(v.x, read_f32(c));
      case 1: return put(v.y, read_f32(c));
      case 2: return put(v.argb, rd_u32(c));
      case 3: return put(v.btns, rd_i32(c));
      default: return put(v.text, read_string(c));
    }
  };
  if (c.peek_ws() == '[') {
    auto s = read_tuple(c, "struct Cursor", "struct Cursor with 5 elements", 5, field);
    if (!s) return fail(std::move(s.error()));
    return v;
  }
  if (c.peek_ws() != '{') return fail(c.invalid_type_here("struct Cursor"));
  auto s = read_struct_object(c, "struct Cursor", kCursorFields, field);
  if (!s) return fail(std::move(s.error()));
  return v;
}

// ------------------------------------------------------- name-form enums

Result<Key> read_key(Cursor& c) {
  return read_name_form<Key>(
      c, kKeyNames, "variant identifier", [](std::size_t i) { return i >= kNamedKeyCount; },
      [](std::size_t i) -> Key { return static_cast<NamedKey>(i); },
      [&](std::size_t i) -> Result<Key> {
        if (i == 80) {
          int ch = c.peek_ws();
          if (ch != '"') return fail(c.invalid_type_here("a character"));
          auto s = c.string_view();
          if (!s) return fail(std::move(s.error()));
          if (count_scalars(*s) != 1) return fail(c.fixed(invalid_value(describe_string(*s), "a character")));
          return Key(KeyLayout{first_scalar(*s)});
        }
        auto r = read_int<std::uint16_t>(c, "u16");
        if (!r) return fail(std::move(r.error()));
        return Key(KeyRaw{*r});
      });
}

template <class E, std::size_t N>
Result<E> read_dataless_enum(Cursor& c, const std::array<std::string_view, N>& names) {
  return read_name_form<E>(
      c, names, "variant identifier", [](std::size_t) { return false; },
      [](std::size_t i) { return static_cast<E>(i); },
      [](std::size_t) -> Result<E> { return fail(custom_error("unreachable")); });
}

Result<JobResult> read_job_result(Cursor& c) {
  return read_name_form<JobResult>(
      c, kJobResultNames, "`Ok` or `Err`", [](std::size_t) { return true; }, [](std::size_t) { return JobResult(); },
      [&](std::size_t i) -> Result<JobResult> {
        if (i == 0) {
          auto b = read_byte_list(c);
          if (!b) return fail(std::move(b.error()));
          return JobResult(std::move(*b));
        }
        auto s = read_string(c);
        if (!s) return fail(std::move(s.error()));
        return JobResult(std::unexpect, std::move(*s));
      });
}

// ------------------------------------------------------------ nested unions

Result<DataKeyboard> read_data_keyboard_content(Cursor& c, std::size_t i) {
  if (i == 0) {
    auto s = read_string(c);
    if (!s) return fail(std::move(s.error()));
    return DataKeyboard(keyboard::Sequence{std::move(*s)});
  }
  auto k = read_key(c);
  if (!k) return fail(std::move(k.error()));
  switch (i) {
    case 1: return DataKeyboard(keyboard::KeyDown{*k});
    case 2: return DataKeyboard(keyboard::KeyUp{*k});
    case 3: return DataKeyboard(keyboard::KeyClick{*k});
    default: return DataKeyboard(keyboard::GetKeyState{*k});
  }
}

Result<DataKeyboard> read_data_keyboard(Cursor& c) {
  return read_envelope<DataKeyboard>(
      c, "adjacently tagged enum DataKeyboard", kDataKeyboardNames,
      [&](std::size_t i) { return read_data_keyboard_content(c, i); },
      [](std::size_t) { return none<DataKeyboard>(); });
}

Result<DataKeyboardResponse> read_data_keyboard_response(Cursor& c) {
  return read_envelope<DataKeyboardResponse>(
      c, "adjacently tagged enum DataKeyboardResponse", kDataKeyboardResponseNames,
      [&](std::size_t) -> Result<DataKeyboardResponse> {
        auto b = read_bool(c);
        if (!b) return fail(std::move(b.error()));
        return DataKeyboardResponse(keyboard_response::GetKeyState{*b});
      },
      [](std::size_t) { return none<DataKeyboardResponse>(); });
}

Result<ipc::PrivacyModeState> read_privacy_mode_state(Cursor& c) {
  return read_envelope<ipc::PrivacyModeState>(
      c, "adjacently tagged enum PrivacyModeState", kPrivacyModeStateNames,
      [&](std::size_t i) -> Result<ipc::PrivacyModeState> {
        if (auto s = read_unit_variant_content(c, "PrivacyModeState", kPrivacyModeStateNames[i]); !s) {
          return fail(std::move(s.error()));
        }
        return static_cast<ipc::PrivacyModeState>(i);
      },
      [](std::size_t i) { return std::optional<ipc::PrivacyModeState>(static_cast<ipc::PrivacyModeState>(i)); });
}

Result<MouseButton> read_mouse_button(Cursor& c) { return read_dataless_enum<MouseButton>(c, kMouseButtonNames); }

Result<std::pair<std::int32_t, std::int32_t>> read_i32_pair(Cursor& c, std::string_view variant) {
  std::pair<std::int32_t, std::int32_t> p;
  std::string exp = "tuple variant DataMouse::";
  exp += variant;
  std::string exp_len = exp + " with 2 elements";
  auto s = read_tuple(c, exp, exp_len, 2, [&](std::size_t i) { return put(i == 0 ? p.first : p.second, rd_i32(c)); });
  if (!s) return fail(std::move(s.error()));
  return p;
}

Result<DataMouse> read_data_mouse_content(Cursor& c, std::size_t i) {
  switch (i) {
    case 0:
    case 1: {
      auto p = read_i32_pair(c, kDataMouseNames[i]);
      if (!p) return fail(std::move(p.error()));
      if (i == 0) return DataMouse(mouse::MoveTo{p->first, p->second});
      return DataMouse(mouse::MoveRelative{p->first, p->second});
    }
    case 2:
    case 3:
    case 4: {
      auto b = read_mouse_button(c);
      if (!b) return fail(std::move(b.error()));
      if (i == 2) return DataMouse(mouse::Down{*b});
      if (i == 3) return DataMouse(mouse::Up{*b});
      return DataMouse(mouse::Click{*b});
    }
    case 5:
    case 6: {
      auto v = rd_i32(c);
      if (!v) return fail(std::move(v.error()));
      if (i == 5) return DataMouse(mouse::ScrollX{*v});
      return DataMouse(mouse::ScrollY{*v});
    }
    default:
      if (auto s = read_unit_variant_content(c, "DataMouse", "Refresh"); !s) return fail(std::move(s.error()));
      return DataMouse(mouse::Refresh{});
  }
}

Result<DataMouse> read_data_mouse(Cursor& c) {
  return read_envelope<DataMouse>(
      c, "adjacently tagged enum DataMouse", kDataMouseNames,
      [&](std::size_t i) { return read_data_mouse_content(c, i); },
      [](std::size_t i) { return i == 7 ? std::optional<DataMouse>(mouse::Refresh{}) : std::nullopt; });
}

Result<DataControl> read_data_control(Cursor& c) {
  return read_envelope<DataControl>(
      c, "adjacently tagged enum DataControl", kDataControlNames,
      [&](std::size_t) -> Result<DataControl> {
        control::Resolution r;
        auto s = read_struct_object(c, "struct variant DataControl::Resolution", kResolutionFields,
                                    [&](std::size_t i) -> Status {
                                      std::int32_t& f = i == 0 ? r.minx : i == 1 ? r.maxx : i == 2 ? r.miny : r.maxy;
                                      return put(f, rd_i32(c));
                                    });
        if (!s) return fail(std::move(s.error()));
        return DataControl(r);
      },
      [](std::size_t) { return none<DataControl>(); });
}

Result<DataPortableService> read_data_portable_service_content(Cursor& c, std::size_t i) {
  switch (i) {
    case 0:
    case 1:
    case 8:
    case 9: {
      if (auto s = read_unit_variant_content(c, "DataPortableService", kDataPortableServiceNames[i]); !s) {
        return fail(std::move(s.error()));
      }
      if (i == 0) return DataPortableService(portable::Ping{});
      if (i == 1) return DataPortableService(portable::Pong{});
      if (i == 8) return DataPortableService(portable::RequestStart{});
      return DataPortableService(portable::WillClose{});
    }
    case 2: {
      auto s = read_string(c);
      if (!s) return fail(std::move(s.error()));
      return DataPortableService(portable::AuthToken{std::move(*s)});
    }
    case 3:
    case 10: {
      auto b = read_bool(c);
      if (!b) return fail(std::move(b.error()));
      if (i == 3) return DataPortableService(portable::AuthResult{*b});
      return DataPortableService(portable::CmShowElevation{*b});
    }
    case 4: {
      auto n = read_optional<std::uint64_t>(c, rd_count);
      if (!n) return fail(std::move(n.error()));
      return DataPortableService(portable::ConnCount{*n});
    }
    case 5: {
      portable::Mouse m;
      auto s = read_tuple(c, "a tuple of size 6", "a tuple of size 6", 6, [&](std::size_t k) -> Status {
        switch (k) {
          case 0: return put(m.a, read_byte_list(c));
          case 1: return put(m.b, rd_i32(c));
          case 2: return put(m.c, read_string(c));
          case 3: return put(m.d, rd_u32(c));
          case 4: return put(m.e, read_bool(c));
          default: return put(m.f, read_bool(c));
        }
      });
      if (!s) return fail(std::move(s.error()));
      return DataPortableService(std::move(m));
    }
    case 6: {
      portable::Pointer p;
      auto s = read_tuple(c, "a tuple of size 2", "a tuple of size 2", 2, [&](std::size_t k) -> Status {
        if (k == 0) return put(p.a, read_byte_list(c));
        return put(p.b, rd_i32(c));
      });
      if (!s) return fail(std::move(s.error()));
      return DataPortableService(std::move(p));
    }
    default: {
      auto b = read_byte_list(c);
      if (!b) return fail(std::move(b.error()));
      return DataPortableService(portable::Key{std::move(*b)});
    }
  }
}

Result<DataPortableService> read_data_portable_service(Cursor& c) {
  return read_envelope<DataPortableService>(
      c, "adjacently tagged enum DataPortableService", kDataPortableServiceNames,
      [&](std::size_t i) { return read_data_portable_service_content(c, i); },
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

Result<CustomEvent> read_custom_event(Cursor& c) {
  return read_envelope<CustomEvent>(
      c, "adjacently tagged enum CustomEvent", kCustomEventNames,
      [&](std::size_t i) -> Result<CustomEvent> {
        if (i == 0) {
          auto v = read_cursor(c);
          if (!v) return fail(std::move(v.error()));
          return CustomEvent(custom_event::Cursor{std::move(*v)});
        }
        if (auto s = read_unit_variant_content(c, "CustomEvent", kCustomEventNames[i]); !s) {
          return fail(std::move(s.error()));
        }
        if (i == 1) return CustomEvent(custom_event::Clear{});
        return CustomEvent(custom_event::Exit{});
      },
      [](std::size_t i) -> std::optional<CustomEvent> {
        if (i == 1) return custom_event::Clear{};
        if (i == 2) return custom_event::Exit{};
        return std::nullopt;
      });
}

// ------------------------------------------------------------------ FS

std::string fs_struct_text(std::size_t i) {
  std::string s = "struct variant FS::";
  s += kFsVariantNames[i];
  return s;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> read_fs_files(Cursor& c) {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  auto s = read_list(c, [&]() -> Status {
    std::pair<std::string, std::uint64_t> p;
    auto t = read_tuple(c, "a tuple of size 2", "a tuple of size 2", 2, [&](std::size_t k) -> Status {
      if (k == 0) return put(p.first, read_string(c));
      return put(p.second, rd_u64(c));
    });
    if (!t) return t;
    files.push_back(std::move(p));
    return {};
  });
  if (!s) return fail(std::move(s.error()));
  return files;
}

Result<FS> read_fs_content(Cursor& c, std::size_t variant) {
  if (variant == 12) {
    auto b = read_byte_list(c);
    if (!b) return fail(std::move(b.error()));
    return FS(fs_job::SendConfirm{std::move(*b)});
  }
  // Every FS struct is read into one set of fields keyed by member name;
  // the variant's own table decides which names count.
  std::string dir_or_path, new_name, err;
  std::int32_t id = 0, file_num = 0, conn_id = 0;
  bool flag_a = false, flag_b = false;  // see the per-variant mapping below
  std::uint32_t offset_blk = 0;
  std::uint64_t u_a = 0, u_b = 0;
  Bytes data;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  const NameList fields = fs_fields(variant);
  auto read_field = [&](std::size_t i) -> Status {
    std::string_view name = fields[i];
    if (name == "dir" || name == "path") return put(dir_or_path, read_string(c));
    if (name == "new_name") return put(new_name, read_string(c));
    if (name == "err") return put(err, read_string(c));
    if (name == "id") return put(id, rd_i32(c));
    if (name == "file_num") return put(file_num, rd_i32(c));
    if (name == "conn_id") return put(conn_id, rd_i32(c));
    if (name == "offset_blk") return put(offset_blk, rd_u32(c));
    if (name == "file_size" || name == "total_size") return put(u_a, rd_u64(c));
    if (name == "last_modified") return put(u_b, rd_u64(c));
    if (name == "data") return put(data, read_byte_buffer(c));
    if (name == "files") return put(files, read_fs_files(c));
    // booleans: the first of a variant's boolean members goes to flag_a
    bool second = (name == "is_resume") || (name == "overwrite_detection" && variant == 14);
    if (second) return put(flag_b, read_bool(c));
    return put(flag_a, read_bool(c));
  };
  auto s = read_struct_object(
      c, fs_struct_text(variant), fields, [&](std::string_view k) { return fs_field_id(variant, k); }, read_field);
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

// ------------------------------------------------------------ Data content

template <class V>
Result<Data> wrap(Result<V> r) {
  if (!r) return fail(std::move(r.error()));
  return Data(std::move(*r));
}

template <class W, class R>
Result<Data> newtype(R&& r) {
  if (!r) return fail(std::move(r.error()));
  return Data(W{std::move(*r)});
}

Result<std::pair<std::string, std::string>> read_string_pair(Cursor& c) {
  std::pair<std::string, std::string> p;
  auto s = read_tuple(c, "a tuple of size 2", "a tuple of size 2", 2,
                      [&](std::size_t i) -> Status { return put(i == 0 ? p.first : p.second, read_string(c)); });
  if (!s) return fail(std::move(s.error()));
  return p;
}

Result<std::optional<bool>> read_opt_bool(Cursor& c) { return read_optional<bool>(c, read_bool); }

template <class T, class F>
Result<Data> data_struct(Cursor& c, std::size_t variant, NameList names, T value, F&& field) {
  std::string exp = "struct variant Data::";
  exp += kDataVariantNames[variant];
  auto s = read_struct_object(c, exp, names, [&](std::size_t i) { return field(value, i); });
  if (!s) return fail(std::move(s.error()));
  return Data(std::move(value));
}

Result<Data> read_login(Cursor& c) {
  data::Login v;
  auto s = read_struct_object(c, "struct variant Data::Login", kLoginFields, login_field_from_name,
                              [&](std::size_t i) -> Status {
                                switch (i) {
                                  case 0: return put(v.id, rd_i32(c));
                                  case 4: return put(v.peer_id, read_string(c));
                                  case 5: return put(v.name, read_string(c));
                                  case 6: return put(v.avatar, read_string(c));
                                  case 8: return put(v.port_forward, read_string(c));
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
                                return put(*flags[i], read_bool(c));
                              });
  if (!s) return fail(std::move(s.error()));
  return Data(std::move(v));
}

Result<Data> read_data_content(Cursor& c, std::size_t variant) {
  switch (variant) {
    case 0: return read_login(c);
    case 1:
      return data_struct(c, 1, kChatMessageFields, data::ChatMessage{},
                         [&](data::ChatMessage& v, std::size_t) { return put(v.text, read_string(c)); });
    case 2:
      return data_struct(c, 2, kSwitchPermissionFields, data::SwitchPermission{},
                         [&](data::SwitchPermission& v, std::size_t i) -> Status {
                           if (i == 0) return put(v.name, read_string(c));
                           return put(v.enabled, read_bool(c));
                         });
    case 3: return newtype<data::SystemInfo>(read_optional_string(c));
    case 4: return newtype<data::ClickTime>(rd_i64(c));
    case 5: return newtype<data::MouseMoveTime>(rd_i64(c));
    case 8: return newtype<data::UserSid>(read_optional<std::uint32_t>(c, rd_u32));
    case 9: {
      auto r = read_optional<std::pair<std::int64_t, bool>>(c, [](Cursor& k) -> Result<std::pair<std::int64_t, bool>> {
        std::pair<std::int64_t, bool> p;
        auto s = read_tuple(k, "a tuple of size 2", "a tuple of size 2", 2, [&](std::size_t i) -> Status {
          if (i == 0) return put(p.first, rd_i64(k));
          return put(p.second, read_bool(k));
        });
        if (!s) return fail(std::move(s.error()));
        return p;
      });
      return newtype<data::OnlineStatus>(std::move(r));
    }
    case 10: {
      data::Config v;
      auto s = read_tuple(c, "a tuple of size 2", "a tuple of size 2", 2, [&](std::size_t i) -> Status {
        if (i == 0) return put(v.name, read_string(c));
        return put(v.value, read_optional_string(c));
      });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 11: return newtype<data::Options>(read_optional<std::map<std::string, std::string>>(c, read_string_map));
    case 12: return newtype<data::NatType>(read_optional<std::int32_t>(c, rd_i32));
    case 13: return newtype<data::ConfirmedKey>(read_optional<std::pair<Bytes, Bytes>>(c, read_byte_pair));
    case 14: return newtype<data::RawMessage>(read_byte_list(c));
    case 15: return newtype<data::Socks>(read_optional_socks5_server(c));
    case 16: return newtype<data::FS>(read_fs_value(c));
    case 18: return newtype<data::SyncConfig>(read_optional_sync_config(c));
    case 19: return newtype<data::ClipboardFileEnabled>(read_bool(c));
    case 20: {
      data::PrivacyModeState v;
      auto s = read_tuple(c, "a tuple of size 3", "a tuple of size 3", 3, [&](std::size_t i) -> Status {
        if (i == 0) return put(v.impl, rd_i32(c));
        if (i == 1) return put(v.state, read_privacy_mode_state(c));
        return put(v.text, read_string(c));
      });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 23: return newtype<data::Keyboard>(read_data_keyboard(c));
    case 24: return newtype<data::KeyboardResponse>(read_data_keyboard_response(c));
    case 25: return newtype<data::Mouse>(read_data_mouse(c));
    case 26: return newtype<data::Control>(read_data_control(c));
    case 27: return newtype<data::Theme>(read_string(c));
    case 28: return newtype<data::Language>(read_string(c));
    case 31: return newtype<data::DataPortableService>(read_data_portable_service(c));
    case 32: return newtype<data::SwitchSidesRequest>(read_string(c));
    case 33: {
      data::SwitchSidesUuid v;
      auto s =
          read_tuple(c, "tuple variant Data::SwitchSidesUuid", "tuple variant Data::SwitchSidesUuid with 4 elements", 4,
                     [&](std::size_t i) -> Status {
                       switch (i) {
                         case 0: return put(v.a, read_string(c));
                         case 1: return put(v.b, read_string(c));
                         case 2:
                           return put(v.mode, read_dataless_enum<SwitchSidesUuidMode>(c, kSwitchSidesUuidModeNames));
                         default: return put(v.flag, read_opt_bool(c));
                       }
                     });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 35: return newtype<data::UrlLink>(read_string(c));
    case 38: return newtype<data::VoiceCallResponse>(read_bool(c));
    case 39: return newtype<data::CloseVoiceCall>(read_string(c));
    case 40: return newtype<data::FileTransferLog>(read_string_pair(c));
    case 41: return newtype<data::CmErr>(read_string(c));
    case 42:
      return data_struct(c, 42, kReadJobInitResultFields, data::ReadJobInitResult{},
                         [&](data::ReadJobInitResult& v, std::size_t i) -> Status {
                           switch (i) {
                             case 0: return put(v.id, rd_i32(c));
                             case 1: return put(v.file_num, rd_i32(c));
                             case 2: return put(v.include_hidden, read_bool(c));
                             case 3: return put(v.conn_id, rd_i32(c));
                             default: return put(v.result, read_job_result(c));
                           }
                         });
    case 43:
      return data_struct(c, 43, kFileBlockFromCMFields, data::FileBlockFromCM{},
                         [&](data::FileBlockFromCM& v, std::size_t i) -> Status {
                           switch (i) {
                             case 0: return put(v.id, rd_i32(c));
                             case 1: return put(v.file_num, rd_i32(c));
                             case 2: return put(v.compressed, read_bool(c));
                             default: return put(v.conn_id, rd_i32(c));
                           }
                         });
    case 44:
      return data_struct(c, 44, kFileReadDoneFields, data::FileReadDone{},
                         [&](data::FileReadDone& v, std::size_t i) -> Status {
                           std::int32_t& f = i == 0 ? v.id : i == 1 ? v.file_num : v.conn_id;
                           return put(f, rd_i32(c));
                         });
    case 45:
      return data_struct(c, 45, kFileReadErrorFields, data::FileReadError{},
                         [&](data::FileReadError& v, std::size_t i) -> Status {
                           switch (i) {
                             case 0: return put(v.id, rd_i32(c));
                             case 1: return put(v.file_num, rd_i32(c));
                             case 2: return put(v.err, read_string(c));
                             default: return put(v.conn_id, rd_i32(c));
                           }
                         });
    case 46: {
      data::FileDigestFromCM v;
      auto s = read_struct_object(c, "struct variant Data::FileDigestFromCM", kFileDigestFromCMFields,
                                  file_record_field_id_a, [&](std::size_t i) -> Status {
                                    switch (i) {
                                      case 0: return put(v.id, rd_i32(c));
                                      case 1: return put(v.file_num, rd_i32(c));
                                      case 2: return put(v.last_modified, rd_u64(c));
                                      case 3: return put(v.file_size, rd_u64(c));
                                      case 4: return put(v.is_resume, read_bool(c));
                                      default: return put(v.conn_id, rd_i32(c));
                                    }
                                  });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 47:
      return data_struct(c, 47, kAllFilesResultFields, data::AllFilesResult{},
                         [&](data::AllFilesResult& v, std::size_t i) -> Status {
                           switch (i) {
                             case 0: return put(v.id, rd_i32(c));
                             case 1: return put(v.conn_id, rd_i32(c));
                             case 2: return put(v.path, read_string(c));
                             default: return put(v.result, read_job_result(c));
                           }
                         });
    case 49: return newtype<data::VideoConnCount>(read_optional<std::uint64_t>(c, rd_count));
    case 50: return newtype<data::WaylandScreencastRestoreToken>(read_string_pair(c));
    case 51: return newtype<data::HwCodecConfig>(read_optional_string(c));
    case 52: {
      std::vector<Bytes> list;
      auto s = read_list(c, [&]() -> Status {
        auto b = read_byte_buffer(c);
        if (!b) return fail(std::move(b.error()));
        list.push_back(std::move(*b));
        return {};
      });
      if (!s) return fail(std::move(s.error()));
      return Data(data::RemoveTrustedDevices{std::move(list)});
    }
    case 54:
      return newtype<data::InstallOption>(read_optional<std::pair<std::string, std::string>>(c, read_string_pair));
    case 55: return newtype<data::ControllingSessionCount>(rd_count(c));
    case 56: {
      auto n = take_null(c);
      if (!n) return fail(std::move(n.error()));
      if (*n) return Data(data::SocksWs{});
      SocksWsPayload p;
      auto s = read_tuple(c, "a tuple of size 2", "a tuple of size 2", 2, [&](std::size_t i) -> Status {
        if (i == 0) return put(p.socks, read_optional_socks5_server(c));
        return put(p.text, read_string(c));
      });
      if (!s) return fail(std::move(s.error()));
      return Data(data::SocksWs{Boxed<SocksWsPayload>(std::move(p))});
    }
    case 57: return newtype<data::HasNoActiveConns>(read_opt_bool(c));
    case 58: {
      data::Whiteboard v;
      auto s = read_tuple(c, "a tuple of size 2", "a tuple of size 2", 2, [&](std::size_t i) -> Status {
        if (i == 0) return put(v.name, read_string(c));
        return put(v.event, read_custom_event(c));
      });
      if (!s) return fail(std::move(s.error()));
      return Data(std::move(v));
    }
    case 59: return newtype<data::ControlPermissionsRemoteModify>(read_opt_bool(c));
    default: break;
  }
  // The twelve unit variants.
  if (auto s = read_unit_variant_content(c, "Data", kDataVariantNames[variant]); !s) return fail(std::move(s.error()));
  return unit_data(variant);
}

}  // namespace

}  // namespace libquillmar::ipc::json

namespace libquillmar::ipc {

using json::fail;

Data unit_data(std::size_t variant) {
  switch (variant) {
    case 6: return data::Authorize{};
    case 7: return data::Close{};
    case 17: return data::Test{};
    case 21: return data::TestRendezvousServer{};
    case 22: return data::Deployed{};
    case 29: return data::Empty{};
    case 30: return data::Disconnected{};
    case 34: return data::SwitchSidesBack{};
    case 36: return data::VoiceCallIncoming{};
    case 37: return data::StartVoiceCall{};
    case 48: return data::CheckHwcodec{};
    default: return data::ClearTrustedDevices{};
  }
}

std::optional<Data> data_without_content(std::size_t variant) {
  switch (variant) {
    case 3: return data::SystemInfo{};
    case 8: return data::UserSid{};
    case 9: return data::OnlineStatus{};
    case 11: return data::Options{};
    case 12: return data::NatType{};
    case 13: return data::ConfirmedKey{};
    case 15: return data::Socks{};
    case 18: return data::SyncConfig{};
    case 49: return data::VideoConnCount{};
    case 51: return data::HwCodecConfig{};
    case 54: return data::InstallOption{};
    case 56: return data::SocksWs{};
    case 57: return data::HasNoActiveConns{};
    case 59: return data::ControlPermissionsRemoteModify{};
    case 6:
    case 7:
    case 17:
    case 21:
    case 22:
    case 29:
    case 30:
    case 34:
    case 36:
    case 37:
    case 48:
    case 53: return unit_data(variant);
    default: return std::nullopt;
  }
}

json::Result<FS> read_fs_value(json::Cursor& c) {
  return json::read_envelope<FS>(
      c, "adjacently tagged enum FS", kFsVariantNames, [&](std::size_t i) { return json::read_fs_content(c, i); },
      [](std::size_t) -> std::optional<FS> { return std::nullopt; });
}

json::Result<Data> read_data(json::Cursor& c) {
  if (c.peek_ws() == -1) return fail(c.syntax_error_here("EOF while parsing a value"));
  auto d = json::read_envelope<Data>(
      c, "adjacently tagged enum Data", kDataVariantNames, [&](std::size_t i) { return json::read_data_content(c, i); },
      data_without_content);
  if (!d) return d;
  if (c.peek_ws() != -1) return fail(c.syntax_error("trailing characters"));
  return d;
}

sys::Result<Data> data_from_json(std::string_view text, ReadReport& report) {
  json::Cursor c(text);
  auto d = read_data(c);
  report.defaulted_fields = c.defaulted_fields;
  if (!d) return sys::fail(sys::ErrorKind::InvalidData, c.format(d.error()));
  return std::move(*d);
}

sys::Result<Data> data_from_json(std::string_view text) {
  ReadReport report;
  return data_from_json(text, report);
}

}  // namespace libquillmar::ipc
