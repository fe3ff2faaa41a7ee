/*
 * Puts the updater's download interfaces over the HTTP client. image_download_client reads the TLS
 * cache, lets the probe find a working client, sets the time limit for the whole transfer and
 * wraps the result. Each get on the wrapper opens a stream, which moves into a StreamResponse that
 * the caller reads until it returns 0.
 */
#include "src/updater/http_download.hpp"

#include "src/updater/download_tls.hpp"

namespace libquillmar::updater {
namespace http = zebs_http::http_client;

namespace {

class StreamResponse final : public DownloadResponse {
 public:
  // Takes over the stream, which lives as long as this response.
  explicit StreamResponse(std::unique_ptr<http::HttpStream> stream) : stream_(std::move(stream)) {}
  int status() const override { return static_cast<int>(stream_->status()); }
  sys::Result<std::size_t> read(char* buffer, std::size_t size) override {
    auto got = stream_->read(buffer, size);
    // The updater's interface carries plain error text, so the error kind is lost here.
    if (!got) return sys::fail(got.error().display());
    return *got;
  }

 private:
  std::unique_ptr<http::HttpStream> stream_;
};

class HttpDownloadClient final : public DownloadClient {
 public:
  explicit HttpDownloadClient(http::HttpClient client) : client_(std::move(client)) {}
  std::expected<std::unique_ptr<DownloadResponse>, DownloadFailure> get(const std::string& url) override {
    http::HttpRequest request;
    request.method = "GET";
    request.url = url;
    auto stream = client_.open(request);
    if (!stream) {
      // The client may meet a broken body before it hands the stream over.
      bool started =
          stream.error().kind == http::HttpErrorKind::Body || stream.error().kind == http::HttpErrorKind::Decode;
      // The flag decides in download_update_dmg whether the new directory is removed at once or
      // left for the stale sweep.
      return std::unexpected(DownloadFailure{stream.error().display(), started});
    }
    // The HTTP status is not judged here; the caller tests it for 200 to 299.
    return std::make_unique<StreamResponse>(std::move(*stream));
  }

 private:
  http::HttpClient client_;
};

}  // namespace

std::unique_ptr<DownloadClient> wrap_http_client(http::HttpClient client) {
  return std::make_unique<HttpDownloadClient>(std::move(client));
}

std::unique_ptr<DownloadClient> image_download_client(const http::HttpClients& clients,
                                                      zeb_common::tls::TlsCache& cache, const std::string& image_url,
                                                      const DownloadBounds& bounds) {
  // Both lookups use the image URL, the same one the probe is given.
  auto start = choose_download_tls_start(cache.get_cached_tls_type(image_url),
                                         cache.get_cached_tls_danger_accept_invalid_cert(image_url));
  auto client = clients.blocking_request_with_tls_fallback(image_url, image_url, start.type, start.fixed, false, false,
                                                           http::IMAGE_DOWNLOAD_REDIRECTS, bounds.probe);
  // Two limits apply: bounds.probe went to the probe, and bounds.image covers the GET including
  // its body.
  return wrap_http_client(client.with_total_timeout(bounds.image));
}

}  // namespace libquillmar::updater
