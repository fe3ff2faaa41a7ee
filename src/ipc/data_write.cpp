// The writer of IPC messages: the generic walk of json_write.hpp over a
// message, into one buffer.
#include "src/ipc/data.hpp"
#include "src/ipc/json_write.hpp"
#include "src/ipc/json_writer.hpp"

#include <sodium.h>

#include <algorithm>

namespace libquillmar::ipc {

ConfigPair::~ConfigPair() {
  auto& secret = config.key_pair.first;
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

std::string_view data_variant_name(std::size_t index) {
  return index < kDataVariantNames.size() ? kDataVariantNames[index] : std::string_view("?");
}

namespace {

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

}  // namespace

bool data_holds_secrets(const Data& d) {
  return std::holds_alternative<data::SyncConfig>(d) || std::holds_alternative<data::ConfirmedKey>(d);
}

std::string data_to_json(const Data& d) {
  const bool secret = data_holds_secrets(d);
  std::size_t initial = 128;
  if (secret) {
    SizeHint hint;
    json::PlainWriter<SizeHint>(hint).value<schema::kind::Auto>(d);
    initial = std::max(initial, hint.size);
  }
  json::Writer w(secret, initial);
  json::PlainWriter<json::Writer>(w).value<schema::kind::Auto>(d);
  return w.take();
}

}  // namespace libquillmar::ipc
