#include "src/common/version_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <strings.h>

#include "libs/platform/os_product_version.hpp"
#include "libs/zeb_common/src/fingerprint/fingerprint.hpp"
#include "libs/zeb_common/src/lib/log.hpp"
#include "libs/zeb_common/src/lib/version.hpp"
#include "src/common/version_check_settings.hpp"

namespace libquillmar::common {
namespace {

namespace http = zebs_http::http_client;
using zeb_common::tls::TlsType;
constexpr std::string_view TARGET = "libquillmar::common";

// Decodes each sequence to its code point, because correct bit patterns alone would still admit
// overlong forms and surrogates.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three. A
    // stray continuation byte such as 0x80 matches none and yields 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects values that fit a shorter form, such as C0 80 decoding to 0, and surrogates, such as
    // ED A0 80 decoding to 0xD800.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string os_version_text(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return {};
  // Without a NUL, find returns npos and the whole string is kept. Validity is tested after the
  // cut, so bytes behind the NUL do not count.
  std::string text = raw->substr(0, raw->find('\0'));
  return valid_utf8(text) ? text : std::string();
}

sys::Result<void> write_version_check_request(http::HttpRequest& request, const VersionCheckRequest& body) {
  // The ordered variant keeps the members in the order of insertion.
  nlohmann::ordered_json j;
  j["os"] = body.os;
  j["os_version"] = body.os_version;
  j["arch"] = body.arch;
  // Set explicitly so that an empty id is still sent, as []; the bytes 1 and 255 become [1,255].
  j["device_id"] = nlohmann::json::array();
  for (auto b : body.device_id) j["device_id"].push_back(b);
  j["typ"] = body.typ;
  // dump throws on strings that are not UTF-8; request.body then keeps its former value.
  try {
    request.body = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return sys::fail(std::string("cannot write the version check request: ") + e.what());
  }
  bool has_type = false;
  for (const auto& h : request.headers) {
    // Header names compare without regard to case. The size test is needed because strncasecmp
    // looks at 12 characters only and would accept a longer name with the same start.
    if (h.name.size() == 12 && strncasecmp(h.name.c_str(), "content-type", 12) == 0) has_type = true;
  }
  if (!has_type) request.headers.push_back({"content-type", "application/json"});
  return {};
}

sys::Result<VersionCheckResponse> parse_version_check_response(std::string_view text) {
  int url_members = 0;
  bool in_object = false;
  // Counts "url" keys during parsing, since the finished object keeps one value per key and would
  // hide a repetition. Top-level keys arrive at depth 1, so a nested "url" is not counted.
  nlohmann::json::parser_callback_t on_event = [&](int depth, nlohmann::json::parse_event_t event,
                                                   nlohmann::json& parsed) {
    if (depth == 0 && event == nlohmann::json::parse_event_t::object_start) in_object = true;
    if (in_object && depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "url") ++url_members;
    // Returning true keeps the value; false would drop it from the result.
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), on_event);
  } catch (const nlohmann::json::parse_error& e) {
    const std::string what = e.what();
    // Trailing data is recognised by the library's message text, so this test depends on that
    // wording.
    if (what.find("expected end of input") != std::string::npos) {
      return sys::fail(sys::ErrorKind::InvalidData, "trailing characters at byte " + std::to_string(e.byte));
    }
    return sys::fail(sys::ErrorKind::InvalidData, what);
  }
  if (value.is_object()) {
    if (url_members > 1) return sys::fail(sys::ErrorKind::InvalidData, "duplicate field `url`");
    auto it = value.find("url");
    if (it == value.end()) return sys::fail(sys::ErrorKind::InvalidData, "missing field `url`");
    if (!it->is_string()) return sys::fail(sys::ErrorKind::InvalidData, "invalid type for `url`: expected a string");
    return VersionCheckResponse{it->get<std::string>()};
  }
  // The array form holds the URL as its single element: ["x"] reads like {"url":"x"}.
  if (value.is_array()) {
    if (value.size() != 1)
      return sys::fail(sys::ErrorKind::InvalidData,
                       "invalid length " + std::to_string(value.size()) + ", expected 1 element");
    if (!value[0].is_string())
      return sys::fail(sys::ErrorKind::InvalidData, "invalid type for `url`: expected a string");
    return VersionCheckResponse{value[0].get<std::string>()};
  }
  return sys::fail(sys::ErrorKind::InvalidData, "invalid type: expected an object with `url`");
}

SoftwareUpdateUrl& SOFTWARE_UPDATE_URL() {
  // Never destroyed, so threads still running at process exit can use it.
  static SoftwareUpdateUrl* url = new SoftwareUpdateUrl();
  return *url;
}

GlobalEventSinks& GLOBAL_EVENT_SINKS() {
  static GlobalEventSinks* sinks = new GlobalEventSinks();
  return *sinks;
}

bool push_global_event(std::string_view channel, const std::string& text) {
  auto& registry = GLOBAL_EVENT_SINKS();
  // Held while the sink runs: pushes may overlap, but a sink that tries to register another one
  // under the exclusive lock would deadlock.
  std::shared_lock lock(registry.mutex);
  auto it = registry.sinks.find(channel);
  // A channel registered with an empty function counts as absent, since calling it would throw.
  if (it == registry.sinks.end() || !it->second) return false;
  return it->second(text);
}

// A callback that is not set leaves its field empty instead of failing the check.
VersionCheckRequest VersionChecker::build_request() const {
  VersionCheckRequest r;
  r.os_version = os_version_text(env_.os_product_version ? env_.os_product_version() : std::nullopt);
  if (env_.device_id) r.device_id = env_.device_id();
  return r;
}

boost::asio::awaitable<sys::Result<void>> VersionChecker::check_software_update() const {
  const VersionCheckRequest body = build_request();
  const std::string& url = env_.url;
  const auto cached = env_.tls_cache->get_cached_tls_type(url);
  const TlsType start = cached.value_or(TlsType::BuiltinTls);

  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  QM_CO_TRY_VOID(write_version_check_request(request, body));

  // It runs with the update lock held: each attempt has the API posts' bounds.
  const http::HttpLimits& limits = env_.clients->env().post_limits;
  const http::HttpClient first = env_.clients->create_http_client(start, false).with_limits(limits);
  auto result = co_await first.async_send(request);
  if (result) {
    env_.tls_cache->upsert_tls_cache(url, start, false);
  } else if (!cached && result.error().is_request()) {
    const http::HttpClient system = env_.clients->create_http_client(TlsType::NativeTls, false).with_limits(limits);
    auto retry = co_await system.async_send(request);
    if (!retry) co_return sys::fail(retry.error().display());
    env_.tls_cache->upsert_tls_cache(url, TlsType::NativeTls, false);
    result = std::move(retry);
  } else {
    co_return sys::fail(result.error().display());
  }

  // Whatever the status, the body is the answer.
  QM_CO_TRY(auto reply, parse_version_check_response(result->body));
  const std::string& release = reply.url;
  const auto slash = release.rfind('/');
  const std::string remote = slash == std::string::npos ? release : release.substr(slash + 1);
  if (zeb_common::version_to_number(remote) > zeb_common::version_to_number(env_.own_version)) {
    nlohmann::json event = {{"name", "check_software_update_finish"}, {"url", release}};
    std::optional<std::string> text;
    try {
      text = event.dump();
    } catch (const nlohmann::json::exception& e) {
      zeb_common::log::debug(TARGET, "cannot write the update event: {}", e.what());
    }
    if (text && env_.push_event) env_.push_event("main", *text);
    env_.update_url->set(release);
  } else {
    env_.update_url->set(std::string());
  }
  co_return sys::Result<void>{};
}

std::vector<std::uint8_t> version_check_device_id(zeb_common::fingerprint::Fingerprinter& fingerprinter) {
  const auto& names = zeb_common::fingerprint::ALL_COMPONENTS;
  auto fp = fingerprinter.cached_fingerprint(std::span<const std::string_view>(names.data(), names.size()));
  if (!fp) {
    zeb_common::log::warn(TARGET, "device fingerprint unavailable: {}", fp.error());
    // The check still goes ahead, with an empty device_id.
    return {};
  }
  return std::move(*fp);
}

VersionChecker& process_version_checker() {
  // The environment holds plain pointers to process-wide objects, which have to live as long as
  // this checker.
  static VersionChecker* checker = new VersionChecker(VersionCheckEnv{
      .url = VERSION_CHECK_URL,
      .own_version = OWN_VERSION,
      .os_product_version = [] { return sys::os_product_version(); },
      .device_id = [] { return version_check_device_id(zeb_common::fingerprint::process_fingerprinter()); },
      .clients = &http::process_http_clients(),
      .tls_cache = &zeb_common::tls::process_tls_cache(),
      .update_url = &SOFTWARE_UPDATE_URL(),
      .push_event = [](std::string_view channel, const std::string& text) { return push_global_event(channel, text); },
  });
  return *checker;
}

boost::asio::awaitable<sys::Result<void>> check_software_update() {
  return process_version_checker().check_software_update();
}

sys::Result<void> run_check_software_update() {
  boost::asio::io_context io(1);
  // Returned as it stands if the completion handler never runs.
  sys::Result<void> outcome = sys::fail("version check did not run");
  // The handler writes to `outcome` by reference, which works because io.run() below returns only
  // after the handler has finished. An exception becomes a plain error and does not reach the
  // caller.
  boost::asio::co_spawn(io, check_software_update(), [&](std::exception_ptr e, sys::Result<void> r) {
    if (e) {
      outcome = sys::fail("version check failed");
    } else {
      outcome = std::move(r);
    }
  });
  io.run();
  return outcome;
}

}  // namespace libquillmar::common
