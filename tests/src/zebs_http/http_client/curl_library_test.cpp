// Loading libcurl on first use: what a missing or foreign library gives, and
// the URL parser reached through the loaded table.
#include <gtest/gtest.h>

#include "src/zebs_http/http_client/curl_library.hpp"

namespace http = libquillmar::zebs_http::http_client;

namespace {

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

TEST(CurlLibrary, LoadedOnceAndParsesUrls) {
  auto first = http::curl_library();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto again = http::curl_library();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);

  auto u = http::CurlUrl::parse("https://user@downloads.example.net:8443/a/b?q=1", 0);
  ASSERT_TRUE(u.has_value()) << u.error().message;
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
