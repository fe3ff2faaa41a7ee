#pragma once
// HTTP clients (asynchronous and blocking) over libcurl, configured from the
// TLS back-end, the accept-invalid switch and the proxy setting, and the
// fallback walks that find a TLS set-up that works for a host and remember
// it in the TLS cache.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zeb_common/src/config/records.hpp"
#include "libs/zeb_common/src/lib/interval_counter.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/tls/backend.hpp"
#include "libs/zeb_common/src/tls/tls.hpp"

namespace libquillmar::zebs_http::http_client {

inline constexpr std::string_view TARGET = "libquillmar::zebs_http::http_client";
inline constexpr const char* ACCEPT_ENCODING = "gzip, zstd";
// The blocking client's bound on connecting and on a stalled transfer.
inline constexpr std::chrono::seconds BLOCKING_TIMEOUT{30};
// The overall bound of a release image download (the updater's default).
inline constexpr std::chrono::hours IMAGE_DOWNLOAD_TOTAL_TIMEOUT{1};
// The most a response body read whole into memory (send, async_send) may
// hold once decoded: far above any real answer, far below what a hostile
// server could make the service hold. Streamed bodies (open) are not bound.
inline constexpr std::size_t WHOLE_BODY_LIMIT = 16 * 1024 * 1024;

using zeb_common::tls::TlsType;
// No, yes, or undecided (absent).
using AcceptInvalidChoice = std::optional<bool>;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "HEAD", ...
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;                                 // of the final response
  std::string body;                                                // decoded (gzip, zstd)
  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
};

enum class HttpErrorKind : std::uint8_t {
  Builder,   // the client or the request could not be set up
  Request,   // sending failed: no response (connect, proxy, TLS, transport, time-out)
  Redirect,  // too many redirects
  Body,      // the response started but its body broke off
  Decode,    // the body could not be decoded
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string url;      // without user information, query or fragment
  std::string message;  // never carries credentials
  bool is_request() const noexcept { return kind == HttpErrorKind::Request; }
  std::string display() const;
  std::string debug() const;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Bounds of a client's requests; zero means none.
struct HttpLimits {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds stall{0};  // no byte moved for this long
  std::chrono::milliseconds total{0};
};

// Which redirects a client follows: the schemes a Location may lead to
// (libcurl's comma-separated list) and how many in a row.
struct RedirectPolicy {
  std::string protocols = "http,https";
  long max_redirects = 10;
};
// What the release image download accepts.
inline const RedirectPolicy IMAGE_DOWNLOAD_REDIRECTS{"https", 5};

// The streamed answer of HttpClient::open: the status and headers first,
// then the body in pieces.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  virtual long status() const = 0;
  virtual const std::vector<HttpHeader>& headers() const = 0;
  // Up to `size` body bytes; 0 at the end; an error for a broken body.
  virtual std::expected<std::size_t, HttpError> read(char* buffer, std::size_t size) = 0;
};

class HttpClient {
 public:
  struct Settings {
    TlsType tls_type = TlsType::BuiltinTls;
    bool accept_invalid = false;
    const zeb_common::tls::TlsBackend* backend = nullptr;  // nullptr: libcurl's own TLS defaults
    std::string proxy_url;                                 // "" for none; the environment is never consulted
    std::optional<std::pair<std::string, std::string>> proxy_auth;
    HttpLimits limits;
    RedirectPolicy redirects;
    bool blocking = false;
    // Set when the configured proxy could not be used: every request fails
    // with it instead of going out another way.
    std::optional<std::string> setup_error;
  };

  explicit HttpClient(Settings settings) : s_(std::move(settings)) {}

  TlsType tls_type() const noexcept { return s_.tls_type; }
  bool accept_invalid() const noexcept { return s_.accept_invalid; }
  bool blocking() const noexcept { return s_.blocking; }
  const std::string& proxy_url() const noexcept { return s_.proxy_url; }
  const std::optional<std::string>& setup_error() const noexcept { return s_.setup_error; }
  const HttpLimits& limits() const noexcept { return s_.limits; }
  const RedirectPolicy& redirects() const noexcept { return s_.redirects; }

  // The same client with an overall bound on each request (long downloads).
  HttpClient with_total_timeout(std::chrono::milliseconds total) const;
  // The same client with these bounds in place of its own.
  HttpClient with_limits(HttpLimits limits) const;
  // The same client following redirects only as `policy` allows.
  HttpClient with_redirects(RedirectPolicy policy) const;

  // One request on the caller's thread; the whole body is read, and a body
  // that would pass WHOLE_BODY_LIMIT ends it with a Body error naming it.
  HttpResult send(const HttpRequest& request) const;
  // The same on a worker thread; the calling coroutine's thread never blocks.
  boost::asio::awaitable<HttpResult> async_send(HttpRequest request) const;
  // One request whose body is read in pieces after the status is known.
  std::expected<std::unique_ptr<HttpStream>, HttpError> open(const HttpRequest& request) const;

 private:
  Settings s_;
};

// One counter per rate-limited warning site (600 s each).
struct HeartbeatLogCounters {
  static constexpr auto INTERVAL = std::chrono::seconds(600);
  zeb_common::IntervalCounter post_retry_accept_invalid{INTERVAL};
  zeb_common::IntervalCounter post_retry_system_tls{INTERVAL};
  zeb_common::IntervalCounter api_request_send_failed{INTERVAL};
  zeb_common::IntervalCounter api_request_tunnel_failed{INTERVAL};
  zeb_common::IntervalCounter tcp_proxy_exchange{INTERVAL};
};
HeartbeatLogCounters& HEARTBEAT_LOG_COUNTERS();

// True when `url` parses and its path ends with "/api/heartbeat".
bool is_heartbeat_url(std::string_view url);
// Logs `message` under the heartbeat-quiet rule: for heartbeat URLs only when
// the site's counter reports, in the counted form " (x<n>)" from 2 on.
void log_heartbeat_quiet(zeb_common::IntervalCounter& counter, std::string_view url, zeb_common::log::Level level,
                         std::string_view target, const std::string& message,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The URL as it may appear in logs and errors: no user information, query
// or fragment.
std::string redact_url(std::string_view url);

// What the clients depend on, injected; the process-wide value uses the
// stored proxy setting, the process-wide back-ends and TLS cache.
struct HttpClientEnv {
  std::function<std::optional<zeb_common::config::Socks5Server>()> get_socks;
  std::function<const zeb_common::tls::TlsBackend*(TlsType)> backend;
  zeb_common::tls::TlsCache* tls_cache = nullptr;
  HeartbeatLogCounters* counters = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Bounds of each attempt of http_post_with_tls_fallback and of the version
  // check: a server that accepts and never answers must not hold the task
  // (or the updater) for ever.
  HttpLimits post_limits{};
};

// The API requests' connect and overall bound.
inline constexpr HttpLimits API_POST_LIMITS{std::chrono::seconds(30), {}, std::chrono::seconds(30)};

class HttpClients {
 public:
  explicit HttpClients(HttpClientEnv env) : env_(std::move(env)) {}

  HttpClient create_http_client(TlsType tls_type, bool accept_invalid) const;
  HttpClient create_blocking_http_client(TlsType tls_type, bool accept_invalid) const;

  boost::asio::awaitable<HttpResult> http_post_with_tls_fallback(std::string url, std::string body, std::string header,
                                                                 std::string cache_key, std::optional<TlsType> tls_type,
                                                                 AcceptInvalidChoice choice,
                                                                 AcceptInvalidChoice initial) const;

  // `redirects` holds for the probe and for the client returned; each HEAD
  // attempt of the probe ends after `probe_timeout` at the latest.
  HttpClient blocking_request_with_tls_fallback(const std::string& url, const std::string& cache_key, TlsType tls_type,
                                                bool type_fixed, AcceptInvalidChoice choice,
                                                AcceptInvalidChoice initial, const RedirectPolicy& redirects = {},
                                                std::chrono::milliseconds probe_timeout = BLOCKING_TIMEOUT) const;

  const HttpClientEnv& env() const noexcept { return env_; }

 private:
  HttpClient build(TlsType tls_type, bool accept_invalid, bool blocking) const;
  HttpClientEnv env_;
};

HttpClients& process_http_clients();

HttpClient create_http_client(TlsType tls_type, bool accept_invalid);
HttpClient create_blocking_http_client(TlsType tls_type, bool accept_invalid);
boost::asio::awaitable<HttpResult> http_post_with_tls_fallback(std::string url, std::string body, std::string header,
                                                               std::string cache_key, std::optional<TlsType> tls_type,
                                                               AcceptInvalidChoice choice, AcceptInvalidChoice initial);
HttpClient blocking_request_with_tls_fallback(const std::string& url, const std::string& cache_key, TlsType tls_type,
                                              bool type_fixed, AcceptInvalidChoice choice, AcceptInvalidChoice initial);

}  // namespace libquillmar::zebs_http::http_client
