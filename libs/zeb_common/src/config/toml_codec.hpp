#pragma once
// The strict typed mapping between settings records and TOML text, used by
// the record codecs. Reading sits on toml++; writing is our own emitter,
// since the files keep the records' field order (plain keys first, tables
// after them) and toml++ would sort the keys.
#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/platform/error.hpp"

namespace zeb_common::config::toml_codec {

using BytePair = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

// Reads the known keys of one TOML table into fields. Every key is optional
// (an absent key leaves the field untouched); unknown keys are ignored; a
// known key of the wrong type or range records an error, and the first error
// is kept. Callers check ok() once at the end.
class FieldReader {
 public:
  explicit FieldReader(const toml::table& table, std::string where = {});

  void text(std::string_view key, std::string& out);
  void i32(std::string_view key, std::int32_t& out);
  void flag(std::string_view key, bool& out);
  void bytes(std::string_view key, std::vector<std::uint8_t>& out);
  void byte_pair(std::string_view key, BytePair& out);  // exactly two byte arrays
  void i32_array4(std::string_view key, std::array<std::int32_t, 4>& out);
  void texts(std::string_view key, std::vector<std::string>& out);
  void text_map(std::string_view key, std::map<std::string, std::string>& out);
  void flag_map(std::string_view key, std::map<std::string, bool>& out);
  // Reads the table under `key` with `read(FieldReader&)`; returns false when
  // the key is absent (or not a table, which is an error).
  template <class F>
  bool table(std::string_view key, F&& read) {
    const toml::table* sub = sub_table(key);
    if (sub == nullptr) return false;
    FieldReader inner(*sub, qualified(key));
    std::forward<F>(read)(inner);
    if (!inner.ok() && error_.empty()) error_ = inner.error();
    return true;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const toml::table* sub_table(std::string_view key);
  std::string qualified(std::string_view key) const;
  void fail(std::string_view key, std::string_view what);

  const toml::table& table_;
  std::string where_;
  std::string error_;
};

// Parses TOML text (a leading byte-order mark is skipped) and runs
// read(FieldReader&) over its root table. The error is the reader's message.
template <class F>
sys::Result<void> read_document(std::string_view text, F&& read);

// Builds TOML text: plain keys in call order, then every table in call order.
// Keys that are not bare are quoted; strings are basic strings with escapes.
// Text that is not valid UTF-8 cannot be written and fails finish().
class Emitter {
 public:
  Emitter() = default;

  void text(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void flag(std::string_view key, bool value);
  void bytes(std::string_view key, const std::vector<std::uint8_t>& value);
  void byte_pair(std::string_view key, const BytePair& value);
  void integers(std::string_view key, const std::int32_t* values, std::size_t count);
  void texts(std::string_view key, const std::vector<std::string>& values);
  void text_map(std::string_view key, const std::map<std::string, std::string>& values);
  void flag_map(std::string_view key, const std::map<std::string, bool>& values);
  // A sub-record written as its own table.
  template <class F>
  void table(std::string_view key, F&& write) {
    Emitter inner;
    inner.prefix_ = prefix_.empty() ? quote_key(key) : prefix_ + "." + quote_key(key);
    std::forward<F>(write)(inner);
    add_table(inner);
  }

  sys::Result<std::string> finish() const;

  static std::string quote_key(std::string_view key);
  static std::string quote_string(std::string_view value);

 private:
  void line(std::string_view key, std::string value);
  void add_table(const Emitter& inner);
  void check_text(std::string_view what, std::string_view text);

  std::string prefix_;  // dotted header of this table; empty for the root
  std::string plain_;
  std::string tables_;
  std::string error_;
};

sys::Result<toml::table> parse_document(std::string_view text);

template <class F>
sys::Result<void> read_document(std::string_view text, F&& read) {
  auto doc = QM_TRY(parse_document(text));
  FieldReader reader(doc);
  std::forward<F>(read)(reader);
  if (!reader.ok()) return sys::fail(sys::ErrorKind::InvalidData, reader.error());
  return {};
}

}  // namespace zeb_common::config::toml_codec
