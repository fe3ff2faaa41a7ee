// The direct reader of IPC messages: the message envelope and the value
// kinds that the generic reader of json_read.hpp builds every payload from.
#include "src/ipc/data_read.hpp"

#include "src/ipc/data.hpp"
#include "src/ipc/json_read.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace libquillmar::ipc::json {

namespace {

struct CompactBytes {
  std::size_t count;
  std::size_t end;  // just after the "]"
};

// A compact byte array (plain decimals 0 to 255 and commas, no blanks)
// whose first element is at `p`: its element count, the first `room` values
// stored in `head`. Nothing for any other text, which the general path reads
// and judges.
std::optional<CompactBytes> compact_bytes(std::string_view t, std::size_t p, std::uint8_t* head, std::size_t room) {
  const std::size_t size = t.size();
  if (p < size && t[p] == ']') return CompactBytes{0, p + 1};
  std::size_t count = 0;
  for (;;) {
    if (p >= size) return std::nullopt;
    unsigned v = static_cast<unsigned char>(t[p]) - '0';
    if (v > 9) return std::nullopt;
    ++p;
    if (v != 0) {
      for (int more = 0; more < 2 && p < size; ++more) {
        const unsigned d = static_cast<unsigned char>(t[p]) - '0';
        if (d > 9) break;
        v = v * 10 + d;
        ++p;
      }
      if (v > 255) return std::nullopt;
    }
    if (p >= size) return std::nullopt;
    if (count < room) head[count] = static_cast<std::uint8_t>(v);
    ++count;
    if (t[p] == ']') return CompactBytes{count, p + 1};
    if (t[p] != ',') return std::nullopt;
    ++p;
  }
}

}  // namespace

Result<Bytes> read_byte_list(Cursor& c) {
  if (c.peek_ws() != '[') return fail(c.invalid_type_here("a sequence"));
  if (auto s = c.enter(); !s) return fail(std::move(s.error()));
  Depth depth(c);
  // The usual compact form: the value is allocated once at its size, so no
  // partial copy of a key is left behind.
  {
    std::uint8_t head[256];
    const auto compact = compact_bytes(c.text(), c.pos(), head, sizeof head);
    if (compact) {
      Bytes out(compact->count);
      if (compact->count <= sizeof head) {
        if (compact->count > 0) std::memcpy(out.data(), head, compact->count);
      } else {
        (void)compact_bytes(c.text(), c.pos(), out.data(), out.size());
      }
      sodium_memzero(head, std::min(compact->count, sizeof head));
      c.set_pos(compact->end);
      return out;
    }
  }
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

Result<std::size_t> read_variant_name(Cursor& c, NameList names, std::string_view expected) {
  if (c.peek_ws() != '"') return fail(c.invalid_type_here(expected));
  auto v = c.string_view();
  if (!v) return fail(std::move(v.error()));
  std::size_t i = 0;
  while (i < names.size() && names[i] != *v) ++i;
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

}  // namespace libquillmar::ipc::json

namespace libquillmar::ipc {

using json::fail;

json::Result<Data> read_data(json::Cursor& c, ReadReport& report) {
  json::Result<Data> d = [&]() -> json::Result<Data> {
    if (c.peek_ws() == -1) return fail(c.syntax_error_here("EOF while parsing a value"));
    Data value;
    if (auto s = json::read_value<schema::kind::Auto>(c, value); !s) return fail(std::move(s.error()));
    if (c.peek_ws() != -1) return fail(c.syntax_error("trailing characters"));
    return value;
  }();
  report.defaulted_fields = c.defaulted_fields;
  report.deepest_nesting = c.deepest();
  return d;
}

json::Result<Data> read_data(json::Cursor& c) {
  ReadReport report;
  return read_data(c, report);
}

sys::Result<Data> data_from_json(std::string_view text, ReadReport& report) {
  json::Cursor c(text);
  auto d = read_data(c, report);
  if (!d) return sys::fail(sys::ErrorKind::InvalidData, c.format(d.error()));
  return std::move(*d);
}

sys::Result<Data> data_from_json(std::string_view text) {
  ReadReport report;
  return data_from_json(text, report);
}

}  // namespace libquillmar::ipc
