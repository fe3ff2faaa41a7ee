/*
 * Posts a request body to an API server and returns the answer's text, over direct HTTP or through
 * a TCP proxy tunnel. The tunnel is open only to requests whose host equals that of the API server
 * derived from the settings, and only while that server is not a public one and WebSocket mode is
 * off. One setting sends such requests straight into the tunnel; otherwise HTTP goes first and the
 * tunnel is the second try after a transport error or a 5xx status. The request functions hold
 * their ApiEnv by reference, so it must outlive the awaited call.
 */
#include "src/common/api_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "libs/platform/utf8.hpp"
#include "libs/zeb_common/src/config/option_maps.hpp"
#include "libs/zeb_common/src/config/options.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/url.hpp"
#include "libs/zeb_common/src/password_security/text_codec.hpp"
#include "src/common/address/address.hpp"
#include "src/common/api_settings.hpp"
#include "src/server/connection.hpp"
#include "src/server/public_server.hpp"

namespace libquillmar::common {

namespace asio = boost::asio;
namespace zlog = zeb_common::log;
using zeb_common::protos::HttpHeaderPair;
using ApiResult = sys::Result<std::string>;

namespace {

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string lossy(std::string_view bytes) {
  return zeb_common::password_security::lossy_utf8(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A 5xx answer is an error for the caller, with the start of its body.
ApiResult as_result(const HttpOutcome& outcome) {
  if (!outcome) return sys::fail(outcome.error());
  // A 4xx answer counts as success here: the caller gets its body and cannot see the status.
  if (outcome->status < 500) return outcome->body;
  std::string shown = outcome->body.substr(0, ERROR_BODY_LIMIT);
  // Cutting may split a character; the error text stays valid UTF-8.
  return sys::fail(fmt::format("HTTP {}: {}", outcome->status, lossy(shown)));
}

std::optional<std::string> url_host(std::string_view text) {
  auto parsed = zeb_common::url::parse_url(text);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return ascii_lower(parsed->host);
}

}  // namespace

const ApiEnv& ApiEnv::process() {
  // Built once on first use and never freed, so coroutines may keep a reference to it across
  // suspensions.
  static const ApiEnv* env = [] {
    auto* e = new ApiEnv();
    e->ui_option = [](std::string_view key) { return get_ui_option(key); };
    e->builtin_setting = [](std::string_view key) { return get_builtin_setting(key); };
    e->fallback_server = [] { return zeb_common::config::server_state().fallback_server.get(); };
    e->get_option = [](std::string_view key) { return zeb_common::config::get_option(key); };
    e->get_socks = [] { return zeb_common::config::get_socks(); };
    e->is_public_server = [](std::string_view address) { return server::is_public_server(address); };
    e->default_api_url = std::string(DEFAULT_API_URL);
    e->clients = &zebs_http::http_client::process_http_clients();
    e->tls_cache = &zeb_common::tls::process_tls_cache();
    e->counters = &zebs_http::http_client::HEARTBEAT_LOG_COUNTERS();
    e->tunnel = TunnelEnv::process();
    return e;
  }();
  return *env;
}

std::string get_ui_option(std::string_view key) {
  // The value is copied out inside the callback, so no reference into the shared map escapes. A
  // missing key and an empty value look the same to callers.
  return server::UI_OPTIONS_CACHE().with([&](const std::map<std::string, std::string>& options) {
    auto it = options.find(std::string(key));
    return it == options.end() ? std::string() : it->second;
  });
}

std::string get_builtin_setting(std::string_view key) {
  return zeb_common::config::BUILTIN_SETTINGS().get(key).value_or(std::string());
}

std::string rendezvous_server_for_api(const ApiEnv& env, const std::string& custom) {
  if (!custom.empty()) return custom;
  return env.fallback_server();
}

std::string rendezvous_server_for_api(const std::string& custom) {
  return rendezvous_server_for_api(ApiEnv::process(), custom);
}

// Picks the address in order: the explicit API server, then one derived from the rendezvous
// server, then the built-in default. An empty result means there is no API server, which
// is_configured_api_url treats as no match.
std::string resolve_api_server(const ApiEnv& env, const std::string& api_server, const std::string& custom_server) {
  if (env.builtin_setting("register-device") == "N") return {};
  std::string url;
  if (!api_server.empty()) {
    url = api_server;
  } else if (const std::string host = rendezvous_server_for_api(env, custom_server); !host.empty()) {
    const std::string moved = offset_port(host, -2);
    url = moved != host ? "http://" + moved : "http://" + host + ":" + std::to_string(API_PORT);
  } else {
    url = env.default_api_url;
  }
  // Must run before the port test below, which looks at the end of the text and would miss a port
  // followed by a slash.
  if (!url.empty() && url.back() == '/') url.pop_back();
  const std::string port_text = ":" + std::to_string(API_PORT);
  if (url.size() >= 6 && starts_with(url, "https") && url.ends_with(port_text) &&
      env.builtin_setting("allow-https-21114") != "Y") {
    // Each pass shortens the text, so the loop ends once no occurrence of the port text is left.
    for (std::size_t at; (at = url.find(port_text)) != std::string::npos;) url.erase(at, port_text.size());
  }
  return url;
}

std::string resolve_api_server(const std::string& api_server, const std::string& custom_server) {
  return resolve_api_server(ApiEnv::process(), api_server, custom_server);
}

bool is_configured_api_url(const ApiEnv& env, std::string_view url) {
  const std::string api =
      resolve_api_server(env, env.ui_option("api-server"), env.ui_option("custom-rendezvous-server"));
  if (api.empty() || env.is_public_server(api)) return false;
  const auto request_host = url_host(url);
  const auto api_host = url_host(api);
  return request_host && api_host && *request_host == *api_host;
}

bool is_configured_api_url(std::string_view url) { return is_configured_api_url(ApiEnv::process(), url); }

std::vector<HttpHeaderPair> tcp_proxy_headers(std::string_view header) {
  std::vector<HttpHeaderPair> pairs;
  if (!header.empty()) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t pos; (pos = header.find(": ", start)) != std::string_view::npos; start = pos + 2)
      pieces.emplace_back(header.substr(start, pos - start));
    pieces.emplace_back(header.substr(start));
    // "X-Token: abc" splits into two pieces and gives a pair. A text that splits into any other
    // number of pieces adds none, so only the default Content-Type is sent.
    if (pieces.size() == 2) pairs.push_back(HttpHeaderPair{.name = pieces[0], .value = pieces[1]});
  }
  // A Content-Type from the caller replaces the JSON default instead of being sent next to it; any
  // other header follows the default.
  if (pairs.size() == 1 && ascii_lower(pairs[0].name) == "content-type") return pairs;
  pairs.insert(pairs.begin(), HttpHeaderPair{.name = "Content-Type", .value = "application/json"});
  return pairs;
}

std::string url_for_log(std::string_view url) {
  auto parsed = zeb_common::url::parse_url(url);
  if (!parsed || parsed->host.empty()) return "<invalid-url>";
  // Rebuilt from the parsed parts, so whatever the parser keeps outside scheme, host, port and
  // path stays out of the log.
  std::string out = parsed->scheme + "://" + parsed->host;
  if (parsed->port) out += ":" + std::to_string(*parsed->port);
  return out + parsed->path;
}

std::string result_for_log(const HttpOutcome& outcome) {
  if (outcome) return fmt::format("Ok({})", outcome->status);
  return "Err(" + sys::quoted_for_display(outcome.error().message) + ")";
}

asio::awaitable<HttpOutcome> post_via_http(const ApiEnv& env, std::string url, std::string body, std::string header) {
  const auto socks = env.get_socks();
  // The key names the TLS peer whose remembered back-end and certificate choice apply. For a
  // plain-text URL behind an https proxy, the TLS session is with the proxy, so the proxy address
  // is used.
  std::string key = url;
  if ((starts_with(url, "ws://") || starts_with(url, "http://")) && socks && socks->proxy.size() >= 8 &&
      starts_with(socks->proxy, "https://")) {
    key = socks->proxy;
  }
  const auto tls_type = env.tls_cache->get_cached_tls_type(key);
  const auto choice = env.tls_cache->get_cached_tls_danger_accept_invalid_cert(key);
  auto response = co_await env.clients->http_post_with_tls_fallback(std::move(url), std::move(body), std::move(header),
                                                                    std::move(key), tls_type, choice, choice);
  if (!response) {
    // Only an answer that could not be decoded becomes InvalidData. An HTTP error status is not a
    // failure at this level: it is returned with its body for the caller to judge.
    const bool undecodable = response.error().kind == zebs_http::http_client::HttpErrorKind::Decode;
    co_return sys::fail(undecodable ? sys::ErrorKind::InvalidData : sys::ErrorKind::Other, response.error().message);
  }
  co_return HttpAnswer{static_cast<std::uint16_t>(response->status), lossy(response->body)};
}

asio::awaitable<ApiResult> post_via_tcp_proxy(const ApiEnv& env, std::string url, std::string body,
                                              std::string header) {
  auto headers = tcp_proxy_headers(header);
  zeb_common::protos::Bytes bytes(body.begin(), body.end());
  std::string method = "POST";
  QM_CO_TRY(auto response, co_await tcp_proxy_exchange(env.tunnel, std::move(url), std::move(method),
                                                       std::move(headers), std::move(bytes)));
  // An exchange can complete and still carry an error text; turning it into a failure lets the
  // caller handle both cases alike.
  if (!response.error.empty()) co_return sys::fail(fmt::format("TCP proxy error: {}", response.error));
  co_return lossy(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
}

asio::awaitable<ApiResult> post_api_request(const ApiEnv& env, std::string url, std::string body, std::string header) {
  const bool websocket = env.get_option("allow-websocket") == "Y";
  // A failure on this path goes straight to the caller, with no HTTP attempt after it.
  if (env.builtin_setting("use-raw-tcp-for-api") == "Y" && !websocket && is_configured_api_url(env, url)) {
    co_return co_await post_via_tcp_proxy(env, std::move(url), std::move(body), std::move(header));
  }
  // The arguments are copied, not moved, because the fallback below needs them again.
  HttpOutcome outcome = co_await post_via_http(env, url, body, header);
  if (outcome && outcome->status <= 499) co_return std::move(outcome->body);
  // Without a tunnel to try, the HTTP result is final: here it is a transport error or a 5xx, and
  // both become failures.
  if (websocket || !is_configured_api_url(env, url)) co_return as_result(outcome);
  zlog::Level warn = zlog::Level::Warn;
  zebs_http::http_client::log_heartbeat_quiet(
      env.counters->api_request_send_failed, url, warn, LOG_COMMON,
      fmt::format("HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy fallback", "POST", url_for_log(url),
                  result_for_log(outcome)));
  // The URL is copied because the log call after a failed tunnel still reads it; body and header
  // are not needed again and are moved.
  std::string tunnel_url = url;
  auto tunnelled = co_await post_via_tcp_proxy(env, std::move(tunnel_url), std::move(body), std::move(header));
  if (tunnelled) co_return std::move(*tunnelled);
  zebs_http::http_client::log_heartbeat_quiet(
      env.counters->api_request_tunnel_failed, url, warn, LOG_COMMON,
      fmt::format("TCP proxy fallback also failed: {}", tunnelled.error().message));
  // When both ways fail, the caller sees the HTTP failure, such as "HTTP 503: ...", and the
  // tunnel's error appears only in the log.
  co_return as_result(outcome);
}

asio::awaitable<ApiResult> post_api_request(std::string url, std::string body, std::string header) {
  co_return co_await post_api_request(ApiEnv::process(), std::move(url), std::move(body), std::move(header));
}

}  // namespace libquillmar::common
