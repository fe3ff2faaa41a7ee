#pragma once
// The device fingerprint sent as "device_id" by the version check: the
// SHA-512 digest of the selected machine texts but their last 32 bytes,
// followed by the AES-128 encryption of those 32 bytes (in practice the host
// id and the hardware address) in two blocks under a built-in key.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/cpu_info.hpp"
#include "libs/platform/error.hpp"
#include "libs/platform/host_info.hpp"

namespace zeb_common::fingerprint {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;

struct FingerprintInfo {
  std::string eol;
  std::string endianness;
  std::string brand;
  std::string speed_max;
  std::string cores;
  std::string physical_cores;
  std::string mem_total;
  std::string platform;
  std::string arch;
  std::string id;
  std::string addr;
};

// The eleven component names in the order the version check selects them.
inline constexpr std::array<std::string_view, 11> ALL_COMPONENTS = {
    "eol", "endianness", "brand", "speed_max", "cores", "physical_cores", "mem_total", "platform", "arch", "id", "addr",
};

// Where the machine texts come from; the process-wide collector reads the
// system, tests give their own.
struct FingerprintSources {
  std::function<std::string()> host_id;
  std::function<sys::CpuSnapshot()> cpu;
  std::function<std::optional<std::uint32_t>()> physical_cores;
  // The hardware address text of the default-route interface, as printed.
  std::function<sys::Result<std::string>()> primary_address_text;
  std::function<sys::Result<std::vector<sys::MacAddress>>()> link_layer_addresses;
};

FingerprintSources system_fingerprint_sources();

// Exactly 17 bytes: six pairs of hexadecimal digits separated by ':'.
bool is_valid_mac_text(std::string_view text) noexcept;
// The first "xx:xx:xx:xx:xx:xx" in a tool's output, checked; the case kept.
sys::Result<std::string> mac_from_output(std::string_view output);

// The eleven texts from the sources. The id is cut and padded by bytes to
// exactly 16 (a multi-byte character may be split, but the components after
// it never shift); the address loses its colons and is padded with '0'.
FingerprintInfo build_fingerprint_info(const FingerprintSources& sources);

// The component with that name; nothing for any other name or without info.
std::optional<std::string_view> fingerprint_component(const FingerprintInfo* info, std::string_view name);

// AES-128 (FIPS 197) of one block.
sys::Result<Block> aes128_encrypt_block(const Block& key, const Block& block);

// The fingerprint of the named components' concatenation: 96 bytes, or the
// 64-byte digest of the empty input when the data is empty.
sys::Result<Bytes> compute_fingerprint(const FingerprintInfo* info, std::span<const std::string_view> names,
                                       const Block& key);

// "device_id": the fingerprint as a JSON array of its byte values.
nlohmann::json device_id_json(std::span<const std::uint8_t> fingerprint);

// Computed fingerprints by the concatenation of their component names. It
// exists from the first collection on; before that, nothing is kept.
class FingerprintCache {
 public:
  std::optional<Bytes> get(const std::string& key) const;
  void put(std::string key, Bytes value);  // no-op while the cache does not exist
  void create();                           // empty, replacing any earlier map
 private:
  mutable std::mutex mutex_;
  std::optional<std::map<std::string, Bytes>> map_;
};

// Collects once (concurrent callers wait), then computes on request.
class Fingerprinter {
 public:
  Fingerprinter(FingerprintSources sources, Block key) : sources_(std::move(sources)), key_(key) {}

  void collect_fingerprint_info();
  sys::Result<Bytes> get_fingerprint(std::span<const std::string_view> names);
  // The version check's use: the cached bytes for these names, else computed
  // and stored.
  sys::Result<Bytes> cached_fingerprint(std::span<const std::string_view> names);
  const FingerprintInfo* info() const;  // null before the collection
  FingerprintCache& cache() { return cache_; }

 private:
  FingerprintSources sources_;
  Block key_;
  std::once_flag once_;
  std::optional<FingerprintInfo> info_;
  FingerprintCache cache_;
};

// The process-wide fingerprinter over the system and the built-in key.
Fingerprinter& process_fingerprinter();
sys::Result<Bytes> get_fingerprint(std::span<const std::string_view> names);
void collect_fingerprint_info();

}  // namespace zeb_common::fingerprint
