#pragma once
// The version check: posts a description of this machine to the version
// service, reads the newest release's URL and leaves it in
// SOFTWARE_UPDATE_URL when that release is newer than the running one (then
// also announcing it on the UI event channel "main").
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/platform/error.hpp"
#include "src/zebs_http/http_client/http_client.hpp"

namespace zeb_common::fingerprint {
class Fingerprinter;
}

namespace libquillmar::common {

struct VersionCheckRequest {
  std::string os = "macos";
  std::string os_version;  // empty when unknown
  std::string arch = "aarch64";
  std::vector<std::uint8_t> device_id;  // the device fingerprint, sent as an array of byte values
  std::string typ = "quillmar-client";
};

struct VersionCheckResponse {
  std::string url;
};

// Sets the JSON body and "content-type: application/json" (unless the
// request already has a content-type).
sys::Result<void> write_version_check_request(zebs_http::http_client::HttpRequest& request,
                                              const VersionCheckRequest& body);

// The reply, read strictly: an object with exactly one string "url" (other
// members ignored), or an array of one string; white space only after it.
sys::Result<VersionCheckResponse> parse_version_check_response(std::string_view text);

// os_version from the raw setting: cut at the first NUL, empty unless valid UTF-8.
std::string os_version_text(const std::optional<std::string>& raw);

// The release URL of a newer version, or empty.
struct SoftwareUpdateUrl {
  std::string get() const {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
  mutable std::mutex mutex;
  std::string text;
};
SoftwareUpdateUrl& SOFTWARE_UPDATE_URL();

// Sinks of the UI host by channel name; registering one is the host's
// business (this program registers none).
using EventSink = std::function<bool(const std::string& text)>;
struct GlobalEventSinks {
  std::shared_mutex mutex;
  std::map<std::string, EventSink, std::less<>> sinks;
};
GlobalEventSinks& GLOBAL_EVENT_SINKS();
// Hands one event text to the channel's sink; false when none took it.
bool push_global_event(std::string_view channel, const std::string& text);

// "device_id": the fingerprint over the eleven component names, from the
// fingerprinter's cache when it holds them (computed and stored otherwise);
// empty, with a warning, when it cannot be computed.
std::vector<std::uint8_t> version_check_device_id(zeb_common::fingerprint::Fingerprinter& fingerprinter);

struct VersionCheckEnv {
  std::string url;          // the endpoint
  std::string own_version;  // the running version
  std::function<std::optional<std::string>()> os_product_version;
  std::function<std::vector<std::uint8_t>()> device_id;
  const zebs_http::http_client::HttpClients* clients = nullptr;
  zeb_common::tls::TlsCache* tls_cache = nullptr;
  SoftwareUpdateUrl* update_url = nullptr;
  std::function<bool(std::string_view channel, const std::string& text)> push_event;
};

class VersionChecker {
 public:
  explicit VersionChecker(VersionCheckEnv env) : env_(std::move(env)) {}
  boost::asio::awaitable<sys::Result<void>> check_software_update() const;
  VersionCheckRequest build_request() const;
  const VersionCheckEnv& env() const noexcept { return env_; }

 private:
  VersionCheckEnv env_;
};

VersionChecker& process_version_checker();
// The check over the process-wide clients, cache and settings.
boost::asio::awaitable<sys::Result<void>> check_software_update();
// The check run to completion on a current-thread runtime of its own.
sys::Result<void> run_check_software_update();

}  // namespace libquillmar::common
