#pragma once
// The root service's own auto-update: a thread that once a day checks that
// nobody is connected remotely, takes the machine-wide lock, asks for a newer
// release, downloads its disk image from the allow-listed host into a
// root-only directory and hands it to the installation step.
//
// All the logic lives in AutoUpdater, with the clock, the sleeper, the
// process runner, the system paths and every neighbouring service injected;
// the free functions below are thin wrappers over one process-wide instance
// wired to the real ones.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/platform/error.hpp"
#include "libs/platform/process_runner.hpp"
#include "src/updater/update_files.hpp"
#include "src/updater/url_allowlist.hpp"
#include "src/zebs_http/http_client/http_client.hpp"

namespace libquillmar::updater {

inline constexpr char LOG_TARGET[] = "libquillmar::updater";

// Overall bounds of the two requests of an image download, so that a server
// that trickles its answer cannot hold the updater thread for ever.
struct DownloadBounds {
  // Each HEAD attempt of the connection probe that chooses the client.
  std::chrono::milliseconds probe = zebs_http::http_client::BLOCKING_TIMEOUT;
  // The GET of the image, its body included.
  std::chrono::milliseconds image = zebs_http::http_client::IMAGE_DOWNLOAD_TOTAL_TIMEOUT;
};

// Where the updater's files and tools live, and the bounds of its download;
// tests point them into a temporary root and shorten the bounds.
struct UpdaterSystem {
  std::string failure_marker = "/var/root/.quillmarupdate_failed";
  std::string lock_file = "/var/run/quillmar-update.lock";
  std::string tmp_dir = "/tmp";
  std::string mktemp = "/usr/bin/mktemp";
  std::string code_host;  // the allow-listed download host; empty: the built-in one
  unsigned root_uid = 0;  // owner required of the lock and the stale directories
  DownloadBounds download_bounds;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;  // wall clock
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps the whole duration (continuing after a signal with what is left).
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::nanoseconds duration) override;
};

// The image download as the updater sees it: one GET whose body is read in
// pieces after the status is known.
class DownloadResponse {
 public:
  virtual ~DownloadResponse() = default;
  virtual int status() const = 0;
  // Up to `size` bytes of the body; 0 at its end; an error for a broken or
  // cut body.
  virtual sys::Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// Why a GET gave no response to read: the request could not be sent, or the
// response had started but broke off before its body could be handed over.
struct DownloadFailure {
  std::string text;
  bool response_started = false;
};

class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  // Any status is a response.
  virtual std::expected<std::unique_ptr<DownloadResponse>, DownloadFailure> get(const std::string& url) = 0;
};

// What the updater uses of the rest of the service.
struct UpdaterServices {
  std::function<std::string(const std::string& key)> get_option;
  std::function<std::string()> app_name;
  // The version check run to completion on a runtime of its own.
  std::function<sys::Result<void>()> check_software_update;
  // The release URL the last check left (empty: no newer release).
  std::function<std::string()> software_update_url;
  // True only when no graphical user has an active remote session.
  std::function<bool()> no_active_sessions;
  // Chooses the TLS start for the image URL and returns the client to use,
  // its probe and its GET held to the bounds given.
  std::function<std::unique_ptr<DownloadClient>(const std::string& image_url, const DownloadBounds& bounds)>
      download_client;
  // Hands the image to the installation step (which starts the transaction).
  std::function<sys::Result<void>(const std::string& image_path, const std::string& version)> install_dmg_update;
};

struct DownloadedImage {
  std::string directory;  // the private download directory
  std::string file_path;  // directory + "/" + image file name
  std::string version;
};

enum class CycleEnd { Idle, HandedOver };

class AutoUpdater {
 public:
  AutoUpdater(UpdaterServices services, UpdaterSystem system, Clock& clock, Sleeper& sleeper,
              ::sys::ProcessRunner& runner);

  // Never returns: start delay, failure-marker wait, then passes for ever.
  [[noreturn]] void scheduler();
  // The start of the scheduler: the start line, 30 s, the marker wait.
  void start();
  // One pass and the wait after it; returns the wait.
  std::chrono::seconds pass();

  void wait_after_failed_update();
  sys::Result<CycleEnd> run_update_cycle();
  sys::Result<UpdateLock> acquire_update_lock();
  void clean_stale_update_dirs();
  sys::Result<DownloadedImage> download_update_dmg(const std::string& release_url);

 private:
  void remove_download_dir(const std::string& directory);

  UpdaterServices services_;
  UpdaterSystem system_;
  UrlAllowlist allowlist_;
  Clock& clock_;
  Sleeper& sleeper_;
  ::sys::ProcessRunner& runner_;
};

// The standard reason phrase of an HTTP status code, "<unknown status code>"
// for a code without one.
std::string status_reason(int code);

// ---- the process-wide updater over the real services ----

// What the process-wide updater uses of the platform integration, which it
// does not include: the composition root (src/composition) passes it in.
struct UpdaterPlatform {
  // The users with a graphical login session (uid 0 for the login window).
  std::function<std::vector<std::uint32_t>()> gui_session_uids;
  // The installation step (UpdaterServices::install_dmg_update).
  std::function<sys::Result<void>(const std::string& image_path, const std::string& version)> install_dmg_update;
};

// Entry of the detached thread "quillmar-auto-update" the start-up starts.
[[noreturn]] void auto_update_thread_main(UpdaterPlatform platform);
[[noreturn]] void auto_update_scheduler(UpdaterPlatform platform);
// The version check on a fresh current-thread runtime.
sys::Result<void> check_software_update_blocking();
// The active-session check over the IPC endpoints of the users
// `gui_session_uids` names, on a fresh current-thread runtime; false when no
// runtime can be built. Also used by the installation step.
bool no_active_sessions_blocking(const std::function<std::vector<std::uint32_t>()>& gui_session_uids);

}  // namespace libquillmar::updater
