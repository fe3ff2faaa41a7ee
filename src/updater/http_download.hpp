#pragma once
// The image download over the blocking HTTP client: the TLS start chosen
// from the per-host cache, the client found by the connection probe, and the
// GET whose body is streamed into the image file.
#include <memory>
#include <string>

#include "src/updater/updater.hpp"
#include "src/zebs_http/http_client/http_client.hpp"

namespace libquillmar::updater {

// A DownloadClient over one HTTP client.
std::unique_ptr<DownloadClient> wrap_http_client(zebs_http::http_client::HttpClient client);

// The client for an image URL: invalid certificates are never accepted, each
// probe attempt and the GET end at their bounds.
std::unique_ptr<DownloadClient> image_download_client(const zebs_http::http_client::HttpClients& clients,
                                                      zeb_common::tls::TlsCache& cache, const std::string& image_url,
                                                      const DownloadBounds& bounds);

}  // namespace libquillmar::updater
