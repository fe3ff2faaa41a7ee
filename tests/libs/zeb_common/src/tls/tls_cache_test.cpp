#include <gtest/gtest.h>

#include <string>

#include "libs/zeb_common/src/tls/tls.hpp"

using namespace zeb_common::tls;

TEST(UrlHost, KeyOfEachUrlForm) {
  struct Row {
    std::string_view url, key;
  };
  const Row rows[] = {
      {"https://example.net", "example.net"},
      {"https://example.net:443/path?q=1", "example.net:443"},
      {"wss://user:pw@example.net:21118/ws/id", "example.net:21118"},
      {"https://a@b@example.net/x", "example.net"},  // after the last "@"
      {"https://example.net?query", "example.net"},
      {"https://example.net/p?q", "example.net"},
      {"https://", ""},
      {"example.net:21116", "example.net:21116"},  // no scheme: its own key
      {"user@example.net:21116/x", "example.net:21116"},
      {"HTTPS://Example.NET/", "Example.NET"},  // no case folding
      {"https://[::1]:8443/x", "[::1]:8443"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(url_host(row.url), row.key) << row.url;
  // A view into the argument, not a copy.
  std::string_view url = "https://example.net:1/x";
  EXPECT_EQ(url_host(url).data(), url.data() + 8);
}

namespace {
struct Fixture {
  std::string option;
  TlsCache cache{[this](const std::string& key) { return key == "allow-insecure-tls-fallback" ? option : ""; }};
};
}  // namespace

TEST(TlsCache, PlainUrlsNeverUseTheMaps) {
  Fixture f;
  f.option = "Y";
  for (std::string_view url : {"http://example.net/", "ws://example.net:80"}) {
    f.cache.upsert_tls_cache(url, TlsType::BuiltinTls, true);
    EXPECT_EQ(f.cache.get_cached_tls_type(url), TlsType::Plain);
    EXPECT_EQ(f.cache.get_cached_tls_danger_accept_invalid_cert(url), false);
  }
  EXPECT_EQ(f.cache.tls_type_cache().size(), 0u);
  EXPECT_EQ(f.cache.accept_invalid_cache().size(), 0u);
  // A scheme in capitals is not taken for plain text.
  f.cache.upsert_tls_cache("HTTP://example.net/", TlsType::NativeTls, true);
  EXPECT_EQ(f.cache.get_cached_tls_type("HTTP://example.net/"), TlsType::NativeTls);
  EXPECT_EQ(f.cache.get_cached_tls_type("https://example.net/x"), TlsType::NativeTls);  // same key
}

TEST(TlsCache, RecordsReplaceAndKeysAreExact) {
  Fixture f;
  f.option = "Y";
  EXPECT_EQ(f.cache.get_cached_tls_type("https://example.net/"), std::nullopt);
  EXPECT_EQ(f.cache.get_cached_tls_danger_accept_invalid_cert("https://example.net/"), std::nullopt);
  f.cache.upsert_tls_cache("https://example.net:443/api", TlsType::NativeTls, false);
  EXPECT_EQ(f.cache.get_cached_tls_type("https://example.net:443/other"), TlsType::NativeTls);
  EXPECT_EQ(f.cache.get_cached_tls_type("https://example.net/"), std::nullopt);  // port makes another key
  f.cache.upsert_tls_cache("wss://example.net:443", TlsType::BuiltinTls, true);
  EXPECT_EQ(f.cache.get_cached_tls_type("https://example.net:443"), TlsType::BuiltinTls);
  EXPECT_EQ(f.cache.get_cached_tls_danger_accept_invalid_cert("https://example.net:443"), true);
  f.cache.clear_tls_cache();
  EXPECT_EQ(f.cache.get_cached_tls_type("https://example.net:443"), std::nullopt);
  EXPECT_EQ(f.cache.get_cached_tls_danger_accept_invalid_cert("https://example.net:443"), std::nullopt);
}

TEST(TlsCache, AcceptInvalidOnlyWhileOptionIsExactlyY) {
  Fixture f;
  f.cache.upsert_tls_cache("https://self.example.net", TlsType::BuiltinTls, true);
  for (const char* value : {"", "N", "y", "Y ", "yes"}) {
    f.option = value;
    EXPECT_EQ(f.cache.get_cached_tls_danger_accept_invalid_cert("https://self.example.net"), false) << value;
    EXPECT_FALSE(f.cache.insecure_fallback_allowed());
  }
  f.option = "Y";
  EXPECT_TRUE(f.cache.insecure_fallback_allowed());
  EXPECT_EQ(f.cache.get_cached_tls_danger_accept_invalid_cert("https://self.example.net"), true);
  f.cache.clear_tls_cache();
  EXPECT_EQ(f.cache.get_cached_tls_danger_accept_invalid_cert("https://self.example.net"), std::nullopt);
}

TEST(TlsCache, ProcessWideMapsAreTheOnesTheFunctionsUse) {
  clear_tls_cache();
  upsert_tls_cache("https://pw.example.net:8443/x", TlsType::NativeTls, false);
  EXPECT_EQ(TLS_TYPE_CACHE().get("pw.example.net:8443"), TlsType::NativeTls);
  EXPECT_EQ(TLS_ACCEPT_INVALID_CACHE().get("pw.example.net:8443"), false);
  EXPECT_EQ(get_cached_tls_type("https://pw.example.net:8443"), TlsType::NativeTls);
  clear_tls_cache();
  EXPECT_EQ(TLS_TYPE_CACHE().size(), 0u);
  EXPECT_EQ(TLS_ACCEPT_INVALID_CACHE().size(), 0u);
}
