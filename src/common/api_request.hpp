#pragma once
// The API server's address from the settings, and JSON requests to it: over
// HTTP(S) with the TLS fallbacks, then, for the API server configured for
// this installation, once more through the rendezvous tunnel.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/platform/error.hpp"
#include "libs/zeb_common/src/config/records.hpp"
#include "libs/zeb_common/src/protos/rendezvous.hpp"
#include "libs/zeb_common/src/tls/tls.hpp"
#include "src/common/secure_tcp.hpp"
#include "src/zebs_http/http_client/http_client.hpp"

namespace libquillmar::common {

// The API port of a self-hosted rendezvous host.
inline constexpr int API_PORT = 21114;
// Longest part of an error page that an error text carries.
inline constexpr std::size_t ERROR_BODY_LIMIT = 256;

// The status and body of an HTTP answer, or why there was none.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};
using HttpOutcome = sys::Result<HttpAnswer>;

// What the API requests read; tests give their own.
struct ApiEnv {
  std::function<std::string(std::string_view)> ui_option;        // UI_OPTIONS_CACHE
  std::function<std::string(std::string_view)> builtin_setting;  // BUILTIN_SETTINGS
  std::function<std::string()> fallback_server;                  // FALLBACK_SERVER
  std::function<std::string(std::string_view)> get_option;
  std::function<std::optional<zeb_common::config::Socks5Server>()> get_socks;
  std::function<bool(std::string_view)> is_public_server;
  std::string default_api_url;
  const zebs_http::http_client::HttpClients* clients = nullptr;
  zeb_common::tls::TlsCache* tls_cache = nullptr;
  zebs_http::http_client::HeartbeatLogCounters* counters = nullptr;
  TunnelEnv tunnel;
  // The process-wide option layers, caches, clients and tunnel.
  static const ApiEnv& process();
};

std::string get_ui_option(std::string_view key);
std::string get_builtin_setting(std::string_view key);

std::string rendezvous_server_for_api(const ApiEnv& env, const std::string& custom);
std::string rendezvous_server_for_api(const std::string& custom);

// The API URL; empty when device registration is switched off.
std::string resolve_api_server(const ApiEnv& env, const std::string& api_server, const std::string& custom_server);
std::string resolve_api_server(const std::string& api_server, const std::string& custom_server);

// Whether `url` goes to the self-hosted API server of this installation.
bool is_configured_api_url(const ApiEnv& env, std::string_view url);
bool is_configured_api_url(std::string_view url);

// The response body of a POST; a status of 500 or more with no working
// tunnel is an error "HTTP <status>: <start of the body>".
boost::asio::awaitable<sys::Result<std::string>> post_api_request(const ApiEnv& env, std::string url, std::string body,
                                                                  std::string header);
boost::asio::awaitable<sys::Result<std::string>> post_api_request(std::string url, std::string body,
                                                                  std::string header);

boost::asio::awaitable<HttpOutcome> post_via_http(const ApiEnv& env, std::string url, std::string body,
                                                  std::string header);
boost::asio::awaitable<sys::Result<std::string>> post_via_tcp_proxy(const ApiEnv& env, std::string url,
                                                                    std::string body, std::string header);

// The tunnel's headers: the caller's one header line, with a JSON
// Content-Type in front unless it is a Content-Type itself.
std::vector<zeb_common::protos::HttpHeaderPair> tcp_proxy_headers(std::string_view header);

// scheme://host[:port]/path, without credentials, query or fragment;
// "<invalid-url>" for a text that is no URL with a host.
std::string url_for_log(std::string_view url);

// Ok(<status>) or Err("<escaped error>").
std::string result_for_log(const HttpOutcome& outcome);

}  // namespace libquillmar::common
