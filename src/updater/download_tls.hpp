#pragma once
// Where the image download starts its TLS attempts: a back-end remembered
// for the host is reused (and fixed) only when its certificate was verified.
#include <optional>

#include "libs/zeb_common/src/tls/tls.hpp"

namespace libquillmar::updater {

struct DownloadTlsStart {
  zeb_common::tls::TlsType type = zeb_common::tls::TlsType::BuiltinTls;
  bool fixed = false;
  friend bool operator==(const DownloadTlsStart&, const DownloadTlsStart&) = default;
};

// From the cached type and the cached accept-invalid flag of the image URL.
DownloadTlsStart choose_download_tls_start(std::optional<zeb_common::tls::TlsType> cached_type,
                                           std::optional<bool> cached_accept_invalid);

}  // namespace libquillmar::updater
