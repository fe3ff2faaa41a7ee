/*
 * Keeps two in-memory maps keyed by host, one for the TLS type and one for the accept-invalid
 * choice. Lookups and updates reduce the URL to its host first, and plain URLs bypass the maps.
 * Answers about unverified certificates also depend on an option read at each lookup. The free
 * functions at the end forward to one process-wide TlsCache.
 */
#include "libs/zeb_common/src/tls/tls.hpp"

#include "libs/zeb_common/src/config/options.hpp"

namespace zeb_common::tls {

std::string_view tls_type_name(TlsType type) noexcept {
  switch (type) {
    case TlsType::Plain: return "Plain";
    case TlsType::NativeTls: return "NativeTls";
    case TlsType::BuiltinTls: return "BuiltinTls";
  }
  return "Plain";
}

std::string_view url_host(std::string_view url) noexcept {
  std::string_view rest = url;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) rest = url.substr(scheme_end + 3);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (auto end = rest.find_first_of("/?"); end != std::string_view::npos) rest = rest.substr(0, end);
  return rest;
}

bool is_plain_url(std::string_view url) noexcept { return url.starts_with("ws://") || url.starts_with("http://"); }

std::optional<TlsType> TlsCache::get_cached_tls_type(std::string_view url) const {
  if (is_plain_url(url)) return TlsType::Plain;
  return tls_type_.get(url_host(url));
}

// A missing reader counts as refusal, as does any value other than exactly "Y".
bool TlsCache::insecure_fallback_allowed() const { return get_option_ && get_option_(INSECURE_FALLBACK_OPTION) == "Y"; }

std::optional<bool> TlsCache::get_cached_tls_danger_accept_invalid_cert(std::string_view url) const {
  // Tested before the map, so an accept choice stored earlier has no effect once the option is
  // off. False is a definite answer; nullopt means nothing is stored for the host.
  if (!insecure_fallback_allowed()) return false;
  if (is_plain_url(url)) return false;
  return accept_invalid_.get(url_host(url));
}

void TlsCache::upsert_tls_cache(std::string_view url, TlsType tls_type, bool accept_invalid) {
  if (is_plain_url(url)) return;
  std::string key(url_host(url));
  // One lock at a time, type first: a reader may briefly see the new type
  // with the old accept choice.
  tls_type_.insert(key, tls_type);
  accept_invalid_.insert(std::move(key), accept_invalid);
}

void TlsCache::clear_tls_cache() {
  tls_type_.clear();
  accept_invalid_.clear();
}

TlsCache& process_tls_cache() {
  static TlsCache* cache = new TlsCache([](const std::string& key) { return config::get_option(key); });
  return *cache;
}

HostCache<TlsType>& TLS_TYPE_CACHE() { return process_tls_cache().tls_type_cache(); }
HostCache<bool>& TLS_ACCEPT_INVALID_CACHE() { return process_tls_cache().accept_invalid_cache(); }

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  return process_tls_cache().get_cached_tls_type(url);
}
std::optional<bool> get_cached_tls_danger_accept_invalid_cert(std::string_view url) {
  return process_tls_cache().get_cached_tls_danger_accept_invalid_cert(url);
}
void upsert_tls_cache(std::string_view url, TlsType tls_type, bool accept_invalid) {
  process_tls_cache().upsert_tls_cache(url, tls_type, accept_invalid);
}
void clear_tls_cache() { process_tls_cache().clear_tls_cache(); }

}  // namespace zeb_common::tls
