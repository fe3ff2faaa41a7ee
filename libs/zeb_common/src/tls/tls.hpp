#pragma once
// Which TLS back-end worked for a server host, and whether its certificate
// had to be accepted unverified: learnt by trying, remembered per host for
// the rest of the process, never written to disk.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zeb_common::tls {

enum class TlsType : std::uint8_t {
  Plain = 0,       // no TLS ("ws://", "http://")
  NativeTls = 1,   // the system TLS: OpenSSL over the system trust store
  BuiltinTls = 2,  // OpenSSL with build_tls_client_config (built-in anchors + system)
};

std::string_view tls_type_name(TlsType type) noexcept;

// The cache key of a URL: the host (with its port, if any) after the scheme
// and any user information; a view into `url`.
std::string_view url_host(std::string_view url) noexcept;

// True for URLs that never use TLS (byte-exact, lower-case scheme).
bool is_plain_url(std::string_view url) noexcept;

// One map behind its own reader-writer lock; keys compared byte for byte.
template <class V>
class HostCache {
 public:
  std::optional<V> get(std::string_view key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void insert(std::string key, V value) {
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  void clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, V> map_;
};

// The two caches and the option that gates the accept-invalid fallback. The
// process-wide value wraps one instance; tests make their own.
class TlsCache {
 public:
  using OptionReader = std::function<std::string(const std::string& key)>;
  explicit TlsCache(OptionReader get_option) : get_option_(std::move(get_option)) {}

  std::optional<TlsType> get_cached_tls_type(std::string_view url) const;
  // Absent or true only while "allow-insecure-tls-fallback" is "Y".
  std::optional<bool> get_cached_tls_danger_accept_invalid_cert(std::string_view url) const;
  void upsert_tls_cache(std::string_view url, TlsType tls_type, bool accept_invalid);
  void clear_tls_cache();
  // Whether the fallback to an unverified certificate may be tried at all.
  bool insecure_fallback_allowed() const;

  HostCache<TlsType>& tls_type_cache() noexcept { return tls_type_; }
  HostCache<bool>& accept_invalid_cache() noexcept { return accept_invalid_; }

 private:
  OptionReader get_option_;
  HostCache<TlsType> tls_type_;
  HostCache<bool> accept_invalid_;
};

inline constexpr const char* INSECURE_FALLBACK_OPTION = "allow-insecure-tls-fallback";

// The process-wide caches, created empty on first use.
TlsCache& process_tls_cache();
HostCache<TlsType>& TLS_TYPE_CACHE();
HostCache<bool>& TLS_ACCEPT_INVALID_CACHE();

std::optional<TlsType> get_cached_tls_type(std::string_view url);
std::optional<bool> get_cached_tls_danger_accept_invalid_cert(std::string_view url);
void upsert_tls_cache(std::string_view url, TlsType tls_type, bool accept_invalid);
void clear_tls_cache();

}  // namespace zeb_common::tls
