/*
 * Turns TOML text into typed record fields and back. On the way in, parse_document yields a table
 * and FieldReader copies values out of it by key, keeping the first error instead of stopping, so
 * a caller reads every field and checks once. On the way out, Emitter collects plain lines and
 * table sections in two separate buffers and joins them in finish, because in TOML a plain key
 * written after a table header would belong to that table. Nested tables use an inner reader or
 * emitter whose error is handed up to the outer one.
 */
#include "libs/zeb_common/src/config/toml_codec.hpp"

#include <fmt/format.h>

#include <limits>

#include "libs/platform/utf8.hpp"

namespace zeb_common::config::toml_codec {
namespace {

// An empty key counts as not bare, so it is written as a quoted empty string, which TOML accepts
// where a missing key is a syntax error.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// TOML integers are 64-bit, so the range is checked before narrowing: 2147483648 gives nothing
// instead of wrapping to a negative number.
std::optional<std::int32_t> as_i32(const toml::node& node) {
  const auto* v = node.as_integer();
  if (v == nullptr) return std::nullopt;
  std::int64_t n = v->get();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(n);
}

// One bad element rejects the whole array: [1, 256] and [1, "2"] both give nothing, while an empty
// array gives an empty vector.
std::optional<std::vector<std::uint8_t>> as_bytes(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    const auto* v = element.as_integer();
    if (v == nullptr || v->get() < 0 || v->get() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v->get()));
  }
  return out;
}

}  // namespace

// Only a reference to the table is kept, so the table must outlive the reader; read_document and
// table() both hold it for the length of the callback.
FieldReader::FieldReader(const toml::table& table, std::string where) : table_(table), where_(std::move(where)) {}

// Builds the dotted name used in error messages: inside table "a", key "b" is reported as "a.b",
// and at the root just as "b".
std::string FieldReader::qualified(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

// Later errors are dropped, so the message names the first bad key in the order the caller reads
// them, not in file order.
void FieldReader::fail(std::string_view key, std::string_view what) {
  if (error_.empty()) error_ = fmt::format("invalid value for '{}': {}", qualified(key), what);
}

void FieldReader::text(std::string_view key, std::string& out) {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return;
  if (const auto* v = node->as_string()) {
    out = v->get();
  } else {
    fail(key, "expected a string");
  }
}

void FieldReader::i32(std::string_view key, std::int32_t& out) {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return;
  if (auto v = as_i32(*node)) {
    out = *v;
  } else {
    fail(key, "expected a signed 32-bit integer");
  }
}

void FieldReader::flag(std::string_view key, bool& out) {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return;
  if (const auto* v = node->as_boolean()) {
    out = v->get();
  } else {
    fail(key, "expected a boolean");
  }
}

void FieldReader::bytes(std::string_view key, std::vector<std::uint8_t>& out) {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return;
  if (auto v = as_bytes(*node)) {
    out = std::move(*v);
  } else {
    fail(key, "expected an array of integers 0 to 255");
  }
}

// Both halves are decoded before the field is assigned, so a bad second array leaves the field as
// it was. The size test must come first, since get(0) and get(1) are dereferenced without a null
// check.
void FieldReader::byte_pair(std::string_view key, BytePair& out) {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return;
  const auto* array = node->as_array();
  if (array == nullptr || array->size() != 2) return fail(key, "expected an array of two byte arrays");
  auto first = as_bytes(*array->get(0));
  auto second = as_bytes(*array->get(1));
  if (!first || !second) return fail(key, "expected an array of two byte arrays");
  out = {std::move(*first), std::move(*second)};
}

void FieldReader::i32_array4(std::string_view key, std::array<std::int32_t, 4>& out) {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return;
  const auto* array = node->as_array();
  if (array == nullptr || array->size() != 4) return fail(key, "expected an array of four integers");
  // Collected in a local array so that a failure at, say, the third element does not leave the
  // caller with two new values and two old ones.
  std::array<std::int32_t, 4> values{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = as_i32(*array->get(i));
    if (!v) return fail(key, "expected an array of four signed 32-bit integers");
    values[i] = *v;
  }
  out = values;
}

void FieldReader::texts(std::string_view key, std::vector<std::string>& out) {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return;
  const auto* array = node->as_array();
  if (array == nullptr) return fail(key, "expected an array of strings");
  std::vector<std::string> values;
  for (const toml::node& element : *array) {
    const auto* v = element.as_string();
    if (v == nullptr) return fail(key, "expected an array of strings");
    values.push_back(v->get());
  }
  out = std::move(values);
}

// Replaces the whole map instead of merging: entries already in the field are lost once the table
// is present, even if that table is empty. One entry of the wrong type leaves the map untouched.
void FieldReader::text_map(std::string_view key, std::map<std::string, std::string>& out) {
  const toml::table* sub = sub_table(key);
  if (sub == nullptr) return;
  std::map<std::string, std::string> values;
  for (auto&& [k, v] : *sub) {
    const auto* s = v.as_string();
    if (s == nullptr) return fail(key, fmt::format("entry '{}' is not a string", k.str()));
    values.emplace(std::string(k.str()), s->get());
  }
  out = std::move(values);
}

void FieldReader::flag_map(std::string_view key, std::map<std::string, bool>& out) {
  const toml::table* sub = sub_table(key);
  if (sub == nullptr) return;
  std::map<std::string, bool> values;
  for (auto&& [k, v] : *sub) {
    const auto* b = v.as_boolean();
    if (b == nullptr) return fail(key, fmt::format("entry '{}' is not a boolean", k.str()));
    values.emplace(std::string(k.str()), b->get());
  }
  out = std::move(values);
}

// Returns null both for an absent key and for a value that is not a table; only the second records
// an error, so callers can simply return on null.
const toml::table* FieldReader::sub_table(std::string_view key) {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return nullptr;
  const toml::table* sub = node->as_table();
  if (sub == nullptr) fail(key, "expected a table");
  return sub;
}

sys::Result<toml::table> parse_document(std::string_view text) {
  // The byte-order mark is three bytes in UTF-8 and is dropped before the parser sees the text, so
  // reported columns on the first line do not count it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // This handler has to precede the one for std::exception, its base class, or the line and
    // column would be lost from the message.
    return sys::fail(sys::ErrorKind::InvalidData, fmt::format("{} (line {}, column {})", e.description(),
                                                              e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return sys::fail(sys::ErrorKind::InvalidData, e.what());
  }
}

std::string Emitter::quote_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : quote_string(key); }

std::string Emitter::quote_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char ch : value) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass the test for
    // control characters below; as unsigned they reach the last branch and multi-byte UTF-8 is
    // copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Records the problem without stopping the emitter; the text is still appended, and finish then
// refuses to return any of it.
void Emitter::check_text(std::string_view what, std::string_view text) {
  if (error_.empty() && !sys::is_valid_utf8(text)) {
    error_ = fmt::format("{} is not valid UTF-8", what);
  }
}

// The value must already be valid TOML, quoted or bracketed by the caller, as it is appended
// unchanged.
void Emitter::line(std::string_view key, std::string value) {
  check_text("a key", key);
  plain_ += quote_key(key);
  plain_ += " = ";
  plain_ += value;
  plain_ += '\n';
}

void Emitter::text(std::string_view key, std::string_view value) {
  // A key that is itself invalid UTF-8 is shown as "?", which keeps the error message valid text.
  // The value is checked before line checks the key, so a bad value is the one reported.
  check_text(fmt::format("the value of '{}'", Emitter::quote_key(sys::is_valid_utf8(key) ? key : "?")), value);
  line(key, quote_string(value));
}

void Emitter::integer(std::string_view key, std::int64_t value) { line(key, std::to_string(value)); }

void Emitter::flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

namespace {
std::string byte_array(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}
}  // namespace

void Emitter::bytes(std::string_view key, const std::vector<std::uint8_t>& value) { line(key, byte_array(value)); }

// Written as a nested array on one line, for example [[1, 2], [255]], the shape
// FieldReader::byte_pair expects.
void Emitter::byte_pair(std::string_view key, const BytePair& value) {
  line(key, "[" + byte_array(value.first) + ", " + byte_array(value.second) + "]");
}

void Emitter::integers(std::string_view key, const std::int32_t* values, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += ']';
  line(key, std::move(out));
}

void Emitter::texts(std::string_view key, const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    check_text(fmt::format("an entry of '{}'", quote_key(sys::is_valid_utf8(key) ? key : "?")), values[i]);
    if (i != 0) out += ", ";
    out += quote_string(values[i]);
  }
  out += ']';
  line(key, std::move(out));
}

// An empty map still produces its table header, which reads back as an empty map and not as an
// absent key.
void Emitter::text_map(std::string_view key, const std::map<std::string, std::string>& values) {
  table(key, [&](Emitter& t) {
    for (const auto& [k, v] : values) t.text(k, v);
  });
}

void Emitter::flag_map(std::string_view key, const std::map<std::string, bool>& values) {
  table(key, [&](Emitter& t) {
    for (const auto& [k, v] : values) t.flag(k, v);
  });
}

// The inner tables go after the inner plain lines, so a nested header follows its parent's keys.
// The prefix is already the full dotted path: table "b.c" inside "a" is headed [a."b.c"].
void Emitter::add_table(const Emitter& inner) {
  if (!inner.error_.empty() && error_.empty()) error_ = inner.error_;
  tables_ += "\n[" + inner.prefix_ + "]\n";
  tables_ += inner.plain_;
  tables_ += inner.tables_;
}

sys::Result<std::string> Emitter::finish() const {
  if (!error_.empty()) return sys::fail(sys::ErrorKind::InvalidInput, error_);
  std::string out = plain_;
  // Each table section starts with a newline to separate it from what precedes it. With no plain
  // keys nothing precedes the first one, so that newline is skipped.
  if (out.empty() && tables_.starts_with('\n')) {
    out.append(tables_, 1);
  } else {
    out += tables_;
  }
  return out;
}

}  // namespace zeb_common::config::toml_codec
