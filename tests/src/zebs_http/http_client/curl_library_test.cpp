// Loading libcurl on first use: what a missing, foreign, old or non-OpenSSL
// library gives, and the URL parser reached through the loaded table.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <filesystem>

#include "src/zebs_http/http_client/curl_library.hpp"

namespace http = libquillmar::zebs_http::http_client;

namespace {

// Call sites are checked at compile time: the option must be listed and the
// value of the type libcurl reads for it.
template <CURLoption Opt, class V>
constexpr bool can_set = requires(const http::CurlLibrary& c, CURL* e, V v) {
  c.setopt<Opt>(e, v);
};
std::size_t wrong_callback(char*, std::size_t) { return 0; }
static_assert(can_set<CURLOPT_URL, const char*>);
static_assert(can_set<CURLOPT_CAINFO, std::nullptr_t>);
static_assert(can_set<CURLOPT_NOSIGNAL, long>);
static_assert(can_set<CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t>);
static_assert(can_set<CURLOPT_WRITEFUNCTION, curl_write_callback>);
static_assert(!can_set<CURLOPT_URL, long>);
static_assert(!can_set<CURLOPT_URL, std::string>);
static_assert(!can_set<CURLOPT_NOSIGNAL, int>);
static_assert(!can_set<CURLOPT_NOSIGNAL, const char*>);
static_assert(!can_set<CURLOPT_WRITEFUNCTION, decltype(&wrong_callback)>);
static_assert(!can_set<CURLOPT_VERBOSE, long>, "not listed: no version check covers it");
static_assert(http::CURL_MIN_VERSION == 0x075500);

TEST(CurlLibrary, MissingOrForeignLibraryIsAnErrorNamingIt) {
  auto missing = http::load_curl_library("libquillmar-no-such-library.so.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("cannot load libquillmar-no-such-library.so.0: "))
      << missing.error().message;

  // A real library that is not libcurl: the first function it lacks.
  auto foreign = http::load_curl_library("libz.so.1");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message, "libz.so.1 lacks curl_global_init");
}

// Debian's other builds of the same libcurl release use GnuTLS and NSS.
TEST(CurlLibrary, BuildsOnAnotherTlsLibraryAreRefused) {
  int tried = 0;
  for (const char* soname : {"libcurl-gnutls.so.4", "libcurl-nss.so.4"}) {
    SCOPED_TRACE(soname);
    if (!std::filesystem::exists(std::string("/usr/lib/x86_64-linux-gnu/") + soname)) continue;
    ++tried;
    auto lib = http::load_curl_library(soname);
    ASSERT_FALSE(lib.has_value());
    EXPECT_TRUE(lib.error().message.starts_with(std::string(soname) + " uses the TLS library ")) << lib.error().message;
    EXPECT_TRUE(lib.error().message.ends_with(", not OpenSSL")) << lib.error().message;
  }
  if (tried == 0) GTEST_SKIP() << "needs libcurl3-gnutls or libcurl3-nss";
}

TEST(CurlLibrary, BuildCheck) {
  const std::string ours = OpenSSL_version(OPENSSL_VERSION_STRING);
  const std::string our_tls = "OpenSSL/" + ours;
  struct Row {
    const char* name;
    unsigned int version;
    int features;
    const char* tls;
    const char* error;  // nullptr: accepted
  } rows[] = {
      {"this release", 0x075801, CURL_VERSION_SSL, our_tls.c_str(), nullptr},
      {"the oldest with every option", http::CURL_MIN_VERSION, CURL_VERSION_SSL, our_tls.c_str(), nullptr},
      {"one release older", 0x075401, CURL_VERSION_SSL, our_tls.c_str(),
       "libcurl.so.4 is libcurl 7.84.1, older than 7.85.0, which every option set here needs"},
      {"no TLS at all", 0x075801, 0, nullptr, "libcurl.so.4 uses the TLS library (none), not OpenSSL"},
      {"GnuTLS", 0x075801, CURL_VERSION_SSL, "GnuTLS/3.7.9",
       "libcurl.so.4 uses the TLS library GnuTLS/3.7.9, not OpenSSL"},
      {"OpenSSL only as an unselected back-end", 0x075801, CURL_VERSION_SSL, "(OpenSSL/3.0.15) GnuTLS/3.7.9",
       "libcurl.so.4 uses the TLS library (OpenSSL/3.0.15) GnuTLS/3.7.9, not OpenSSL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    curl_version_info_data info{};
    info.version_num = row.version;
    info.features = row.features;
    info.ssl_version = row.tls;
    auto r = http::check_curl_build(info, "libcurl.so.4", ours);
    if (row.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, row.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    }
  }
  curl_version_info_data other{};
  other.version_num = 0x075801;
  other.features = CURL_VERSION_SSL;
  other.ssl_version = "OpenSSL/1.1.1w";
  auto r = http::check_curl_build(other, "libcurl.so.4", ours);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "libcurl.so.4 uses OpenSSL/1.1.1w, not this process's OpenSSL " + ours);
}

TEST(CurlLibrary, LoadedOnceAndParsesUrls) {
  auto first = http::curl_library();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto again = http::curl_library();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);

  auto u = http::CurlUrl::parse("https://user@downloads.example.net:8443/a/b?q=1", 0);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->part(CURLUPART_SCHEME).value_or("?"), "https");
  EXPECT_EQ(u->part(CURLUPART_HOST).value_or("?"), "downloads.example.net");
  EXPECT_EQ(u->part(CURLUPART_PORT).value_or("?"), "8443");
  EXPECT_EQ(u->part(CURLUPART_PATH).value_or("?"), "/a/b");
  EXPECT_EQ(u->part(CURLUPART_USER).value_or("?"), "user");
  // An absent part is the parser's error text, not an empty success.
  auto fragment = u->part(CURLUPART_FRAGMENT);
  ASSERT_FALSE(fragment.has_value());
  EXPECT_FALSE(fragment.error().message.empty());

  auto bad = http::CurlUrl::parse("https://[::1", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message.empty());
}

}  // namespace
