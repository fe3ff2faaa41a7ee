/*
 * Turns what the TLS cache remembers into the starting back-end of the download.
 */
#include "src/updater/download_tls.hpp"

namespace libquillmar::updater {

DownloadTlsStart choose_download_tls_start(std::optional<zeb_common::tls::TlsType> cached_type,
                                           std::optional<bool> cached_accept_invalid) {
  // A missing flag counts like true: the remembered back-end is then dropped.
  if (cached_type && cached_accept_invalid && !*cached_accept_invalid) return {*cached_type, true};
  return {zeb_common::tls::TlsType::BuiltinTls, false};
}

}  // namespace libquillmar::updater
