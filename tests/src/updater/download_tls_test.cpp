/*
 * Runs a table of remembered TLS type and accept-invalid values through the function that picks a
 * download's starting TLS type, comparing each whole result.
 */
#include "src/updater/download_tls.hpp"

#include <gtest/gtest.h>

using libquillmar::updater::choose_download_tls_start;
using libquillmar::updater::DownloadTlsStart;
using zeb_common::tls::TlsType;

TEST(DownloadTlsStart, CachedTypeIsFixedOnlyWithAVerifiedCertificate) {
  struct Case {
    // Unset falls back to BuiltinTls, not fixed, even when accept_invalid is false.
    std::optional<TlsType> type;
    // Only an explicit false keeps the cached type: NativeTls with nullopt gives {BuiltinTls,
    // false}, just as with true.
    std::optional<bool> accept_invalid;
    DownloadTlsStart expected;
  } cases[] = {
      {TlsType::NativeTls, false, {TlsType::NativeTls, true}},
      {TlsType::BuiltinTls, false, {TlsType::BuiltinTls, true}},
      {TlsType::Plain, false, {TlsType::Plain, true}},
      {TlsType::NativeTls, true, {TlsType::BuiltinTls, false}},
      {TlsType::NativeTls, std::nullopt, {TlsType::BuiltinTls, false}},
      {std::nullopt, false, {TlsType::BuiltinTls, false}},
      {std::nullopt, std::nullopt, {TlsType::BuiltinTls, false}},
  };
  for (const auto& c : cases) {
    auto got = choose_download_tls_start(c.type, c.accept_invalid);
    EXPECT_EQ(got, c.expected);
  }
}
