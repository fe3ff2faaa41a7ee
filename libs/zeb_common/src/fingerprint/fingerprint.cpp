/*
 * Gathers eleven short texts about the machine and turns a chosen selection of them into a binary
 * fingerprint. The texts are read through the callbacks in FingerprintSources, normalised once
 * into a FingerprintInfo, and joined in the order the caller names them. The joined bytes are then
 * split: the front is hashed with SHA-512 and the last 32 bytes are encrypted with AES-128.
 * Fingerprinter ties this together, collecting on first use and keeping results in a
 * FingerprintCache that stores nothing until the collection has created its map.
 */
#include "libs/zeb_common/src/fingerprint/fingerprint.hpp"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "libs/platform/utf8.hpp"

namespace zeb_common::fingerprint {
namespace {

std::string pad_right(std::string text, std::size_t width, char fill) {
  if (text.size() < width) text.append(width - text.size(), fill);
  return text;
}

// Fallback for build_fingerprint_info: an unset source, a failed read and a list of only all-zero
// addresses each give an empty string, which the caller then pads.
std::string first_nonzero_address(const FingerprintSources& sources) {
  if (!sources.link_layer_addresses) return {};
  auto addresses = sources.link_layer_addresses();
  if (!addresses) return {};
  for (const auto& mac : *addresses) {
    if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) continue;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
  return {};
}

}  // namespace

bool is_valid_mac_text(std::string_view text) noexcept {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < 17; ++i) {
    char c = text[i];
    // With pairs of digits and one separator, the colons fall at indexes 2, 5, 8, 11 and 14.
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

sys::Result<std::string> mac_from_output(std::string_view output) {
  if (!sys::is_valid_utf8(output)) return sys::fail(sys::ErrorKind::InvalidData, "output is not UTF-8");
  // Built on the first call and never deleted, so the pattern is compiled once and stays usable
  // during program exit.
  static const RE2* pattern =
      new RE2("(?i)([0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2})");
  std::string group;
  if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), *pattern, &group))
    return sys::fail(sys::ErrorKind::InvalidData, "wrong mac format");
  if (!is_valid_mac_text(group)) return sys::fail(sys::ErrorKind::InvalidData, "Invalid MAC address format: " + group);
  return group;
}

FingerprintInfo build_fingerprint_info(const FingerprintSources& sources) {
  FingerprintInfo info;
  info.eol = "\n";
  info.endianness = "LE";
  sys::CpuSnapshot cpu = sources.cpu ? sources.cpu() : sys::CpuSnapshot{};
  // Without any logical CPU, brand and speed_max stay empty and add nothing to the joined text,
  // while cores still reads "0".
  if (cpu.logical_count > 0) {
    info.brand = cpu.brand;
    info.speed_max = std::to_string(cpu.frequency_mhz);
  }
  info.cores = std::to_string(cpu.logical_count);
  auto physical = sources.physical_cores ? sources.physical_cores() : std::nullopt;
  info.physical_cores = std::to_string(physical.value_or(1));
  info.mem_total = "0";
  info.platform = "macos";
  info.arch = "aarch64";
  std::string id = sources.host_id ? sources.host_id() : std::string();
  // Counts bytes: "abc" gets 13 trailing spaces, and a 20-byte id keeps its first 16.
  info.id = pad_right(id.substr(0, std::min<std::size_t>(id.size(), 16)), 16, ' ');

  std::string address;
  // A failed read or text without a MAC leaves the address empty rather than failing the
  // collection, so the link-layer list is tried next.
  if (sources.primary_address_text) {
    if (auto text = sources.primary_address_text()) {
      if (auto mac = mac_from_output(*text)) address = *mac;
    }
  }
  if (address.empty()) address = first_nonzero_address(sources);
  std::erase(address, ':');
  // A MAC of 17 characters is 12 digits without its colons and gets "0000" appended; with no
  // address at all the field is sixteen '0'. Together with the 16-byte id this fills exactly the
  // 32 bytes that compute_fingerprint encrypts when id and addr are selected last.
  info.addr = pad_right(std::move(address), 16, '0');
  return info;
}

// The returned view points into *info, so it must not outlive that object.
std::optional<std::string_view> fingerprint_component(const FingerprintInfo* info, std::string_view name) {
  if (!info) return std::nullopt;
  // Paired with ALL_COMPONENTS by index: both lists must keep the same order and length, or a name
  // would yield another component's text.
  const std::string* fields[] = {
      &info->eol,       &info->endianness, &info->brand, &info->speed_max, &info->cores, &info->physical_cores,
      &info->mem_total, &info->platform,   &info->arch,  &info->id,        &info->addr};
  for (std::size_t i = 0; i < ALL_COMPONENTS.size(); ++i)
    if (ALL_COMPONENTS[i] == name) return std::string_view(*fields[i]);
  return std::nullopt;
}

// Padding is switched off because the input is exactly one block; with it on, the final step would
// emit 16 further bytes. The unique_ptr frees the context on each return path.
sys::Result<Block> aes128_encrypt_block(const Block& key, const Block& block) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Block out{};
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, block.data(), static_cast<int>(block.size())) != 1 || len != 16)
    return sys::fail("AES-128 encryption failed");
  int final_len = 0;
  unsigned char rest[16];
  if (EVP_EncryptFinal_ex(ctx.get(), rest, &final_len) != 1 || final_len != 0)
    return sys::fail("AES-128 encryption failed");
  return out;
}

sys::Result<Bytes> compute_fingerprint(const FingerprintInfo* info, std::span<const std::string_view> names,
                                       const Block& key) {
  std::string data;
  // Names without a component are skipped without an error, and the order of names changes the
  // result.
  for (auto name : names)
    if (auto text = fingerprint_component(info, name)) data += *text;

  // For 100 bytes of data, 68 are hashed and 32 encrypted; with 32 or fewer, the digest is that of
  // the empty input.
  const std::size_t hashed = data.size() > 32 ? data.size() - 32 : 0;
  std::string_view tail = std::string_view(data).substr(hashed);
  Bytes result(EVP_MAX_MD_SIZE);
  unsigned int digest_len = 0;
  if (EVP_Digest(data.data(), hashed, result.data(), &digest_len, EVP_sha512(), nullptr) != 1 || digest_len != 64)
    return sys::fail("SHA-512 failed");
  result.resize(64);
  if (tail.empty()) return result;

  Block first{}, second{};
  const std::size_t n = tail.size();
  // The second block takes the last 16 bytes and the first block what precedes them, zero-filled
  // at its end. A 20-byte tail puts 4 bytes in the first block and 16 in the second; a 10-byte
  // tail leaves the second all zero. Both are encrypted either way, so the result grows from 64 to
  // 96 bytes.
  if (n > 16) {
    std::copy_n(tail.begin(), n - 16, first.begin());
    std::copy_n(tail.end() - 16, 16, second.begin());
  } else {
    std::copy_n(tail.begin(), n, first.begin());
  }
  for (const Block* block : {&first, &second}) {
    auto encrypted = QM_TRY(aes128_encrypt_block(key, *block));
    result.insert(result.end(), encrypted.begin(), encrypted.end());
  }
  return result;
}

nlohmann::json device_id_json(std::span<const std::uint8_t> fingerprint) {
  nlohmann::json array = nlohmann::json::array();
  for (std::uint8_t b : fingerprint) array.push_back(b);
  return array;
}

std::optional<Bytes> FingerprintCache::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (!map_) return std::nullopt;
  auto it = map_->find(key);
  if (it == map_->end()) return std::nullopt;
  return it->second;
}

void FingerprintCache::put(std::string key, Bytes value) {
  std::lock_guard lock(mutex_);
  if (map_) (*map_)[std::move(key)] = std::move(value);
}

void FingerprintCache::create() {
  std::lock_guard lock(mutex_);
  map_.emplace();
}

void Fingerprinter::collect_fingerprint_info() {
  // call_once makes concurrent callers wait until info_ is filled and the cache exists; if the
  // collection throws, the next caller runs it again.
  std::call_once(once_, [this] {
    info_ = build_fingerprint_info(sources_);
    cache_.create();
  });
}

const FingerprintInfo* Fingerprinter::info() const { return info_ ? &*info_ : nullptr; }

sys::Result<Bytes> Fingerprinter::get_fingerprint(std::span<const std::string_view> names) {
  collect_fingerprint_info();
  return compute_fingerprint(info(), names, key_);
}

sys::Result<Bytes> Fingerprinter::cached_fingerprint(std::span<const std::string_view> names) {
  std::string key;
  for (auto name : names) key += name;
  // The first call misses because the map does not exist yet; get_fingerprint then collects, which
  // creates it, so the put below is kept. Failed computations are not stored.
  if (auto hit = cache_.get(key)) return *hit;
  auto computed = get_fingerprint(names);
  if (computed) cache_.put(std::move(key), *computed);
  return computed;
}

}  // namespace zeb_common::fingerprint
