/*
 * Runs the update loop: wait out an earlier failure, then repeat a pass forever. A pass asks
 * whether sessions are active, runs one locked update cycle if not, and sleeps for a time chosen
 * by the outcome. The cycle checks the settings, sweeps old temporary directories, looks for a
 * release, downloads it and passes it to the installer. start must come before the first pass, as
 * it honours the failure marker.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "libs/zeb_common/src/lib/log.hpp"
#include "src/updater/updater.hpp"
#include "src/updater/updater_settings.hpp"

namespace libquillmar::updater {

namespace zlog = zeb_common::log;
using namespace std::chrono_literals;

namespace {

constexpr auto START_DELAY = 30s;
constexpr auto FAILURE_BACKOFF = 1800s;
constexpr auto ACTIVE_SESSION_WAIT = 600s;
constexpr auto AFTER_FAILURE_WAIT = 1800s;
constexpr auto IDLE_WAIT = 86400s;
// Ages are cut to whole seconds and must exceed this, so a directory qualifies from 1800 seconds
// on.
constexpr long STALE_AGE_SECONDS = 1799;
constexpr char STOCK_APP_NAME[] = "Quillmar";
constexpr char ROOT_WORK_PREFIX[] = ".quillmarupdate-root-";  // 21 characters
// Matches the mktemp template in download_update_dmg; change both together.
constexpr char DOWNLOAD_PREFIX[] = ".quillmardownload-";      // 18 characters

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Zero and negative durations return at once. The rest is split for timespec: 1.5 s becomes 1
// second and 500000000 nanoseconds.
void RealSleeper::sleep(std::chrono::nanoseconds duration) {
  if (duration <= 0ns) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec left{static_cast<time_t>(secs.count()), static_cast<long>((duration - secs).count())};
  // nanosleep writes the unslept time back into left, so a signal does not shorten or restart the
  // wait.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// The allowlist reads the member system_, because the parameter has been moved from; that requires
// system_ to be declared before allowlist_ in the class. An empty code_host selects the built-in
// host.
AutoUpdater::AutoUpdater(UpdaterServices services, UpdaterSystem system, Clock& clock, Sleeper& sleeper,
                         ::sys::ProcessRunner& runner)
    : services_(std::move(services)),
      system_(std::move(system)),
      allowlist_(system_.code_host.empty() ? std::string(settings::UPDATE_CODE_HOST) : system_.code_host),
      clock_(clock),
      sleeper_(sleeper),
      runner_(runner) {}

void AutoUpdater::scheduler() {
  start();
  for (;;) pass();
}

void AutoUpdater::start() {
  zlog::info(LOG_TARGET, "[root-update] Auto-update scheduler thread started.");
  sleeper_.sleep(START_DELAY);
  wait_after_failed_update();
}

// Returns the wait it has already slept, so the caller must not sleep again.
std::chrono::seconds AutoUpdater::pass() {
  zlog::info(LOG_TARGET, "[root-update] Running scheduled update check...");
  std::chrono::seconds wait;
  if (!services_.no_active_sessions()) {
    zlog::info(LOG_TARGET, "[root-update] Active session in progress, retrying in 10 min.");
    wait = ACTIVE_SESSION_WAIT;
  } else {
    // The cycle's lock is closed when it returns, before the line and the sleep.
    auto end = run_update_cycle();
    if (!end) {
      zlog::error(LOG_TARGET, "[root-update] Update check failed: {}", end.error());
      wait = AFTER_FAILURE_WAIT;
    } else {
      // A handed-over update is followed by the same 1800 seconds as a failure; only an idle cycle
      // waits a full day.
      wait = *end == CycleEnd::Idle ? IDLE_WAIT : AFTER_FAILURE_WAIT;
    }
  }
  sleeper_.sleep(wait);
  return wait;
}

// The marker's modification time is when the back-off began. It is removed only after the sleep,
// so a process restarted in between works out the remainder again instead of skipping it.
void AutoUpdater::wait_after_failed_update() {
  struct stat st {};
  const char* marker = system_.failure_marker.c_str();
  if (::stat(marker, &st) != 0) return;
  // The full wait is the default, kept when the second stat fails or the marker's time lies in the
  // future.
  std::chrono::nanoseconds remaining = FAILURE_BACKOFF;
  if (::stat(marker, &st) == 0) {
    auto modified = mtime_of(st);
    auto now = clock_.now();
    if (now >= modified) {
      auto age = now - modified;
      // A marker 600 seconds old leaves 1200 seconds; one of 1800 seconds or more leaves none.
      remaining =
          age >= FAILURE_BACKOFF ? 0ns : std::chrono::duration_cast<std::chrono::nanoseconds>(FAILURE_BACKOFF - age);
    }
  }
  if (remaining > 0ns) {
    zlog::info(LOG_TARGET, "[root-update] Previous update failed; retrying in {} seconds.",
               std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
    sleeper_.sleep(remaining);
  }
  // A marker that is already gone (ENOENT) needs no warning.
  if (::unlink(marker) == 0) {
    zlog::info(LOG_TARGET, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    zlog::warn(LOG_TARGET, "[root-update] Failed to clear failure marker: {}", os_error_text(errno));
  }
}

sys::Result<UpdateLock> AutoUpdater::acquire_update_lock() {
  return acquire_update_lock_at(system_.lock_file, system_.root_uid);
}

sys::Result<CycleEnd> AutoUpdater::run_update_cycle() {
  // Held until this function returns, so the sweep, download and install all run under the lock.
  // Failing to get it ends the cycle as an error.
  auto lock = QM_TRY(acquire_update_lock());
  if (services_.get_option("allow-auto-update") != "Y") {
    zlog::info(LOG_TARGET, "[root-update] Auto update is disabled, skipping.");
    return CycleEnd::Idle;
  }
  if (services_.app_name() != STOCK_APP_NAME) {
    zlog::info(LOG_TARGET, "[root-update] Custom client detected, skipping stock update.");
    return CycleEnd::Idle;
  }
  clean_stale_update_dirs();
  if (auto checked = services_.check_software_update(); !checked) {
    return sys::fail(std::move(checked).error().context("[root-update] Failed to check for software update"));
  }
  // Read only after the check has succeeded; an empty URL means there is no newer release.
  std::string release_url = services_.software_update_url();
  if (release_url.empty()) {
    zlog::info(LOG_TARGET, "[root-update] No update available.");
    return CycleEnd::Idle;
  }
  auto image = QM_TRY(download_update_dmg(release_url));
  // Asked again because a session may have begun during the download. The error makes pass wait
  // 1800 seconds, not the 600 it uses when a session is found at the start.
  if (!services_.no_active_sessions()) {
    remove_download_dir(image.directory);
    return sys::fail("[root-update] Active session started during download, deferring update.");
  }
  auto installed = services_.install_dmg_update(image.file_path, image.version);
  // Removed before the install result is examined, so a failed install does not leave the image
  // behind either.
  remove_download_dir(image.directory);
  QM_TRY(std::move(installed));
  return CycleEnd::HandedOver;
}

// A failed removal is logged and does not change the outcome of the cycle.
void AutoUpdater::remove_download_dir(const std::string& directory) {
  if (auto removed = remove_tree(directory); !removed) {
    zlog::warn(LOG_TARGET, "[root-update] Failed to remove temp dir {}: {}", directory, removed.error());
  }
}

void AutoUpdater::clean_stale_update_dirs() {
  int tmp_fd = ::open(system_.tmp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp_fd < 0) return;
  // fdopendir takes over its descriptor and closedir closes it, so the listing gets a duplicate
  // while tmp_fd stays usable for the calls relative to the directory.
  int list_fd = ::fcntl(tmp_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(tmp_fd);
    return;
  }
  const auto now = clock_.now();
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno unchanged at the end.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end, or a read error: the sweep ends quietly
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The converted name serves the prefix test and the log; the file calls use the raw bytes,
    // which may not be valid UTF-8.
    std::string shown = ::sys::utf8_lossy(name);
    if (!shown.starts_with(ROOT_WORK_PREFIX) && !shown.starts_with(DOWNLOAD_PREFIX)) continue;
    struct stat st {};
    if (::fstatat(tmp_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto modified = mtime_of(st);
    // An entry dated in the future has no usable age and is left alone.
    if (now < modified) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
    // The mode must be exactly a directory with 0700: a link, a plain file or a directory with
    // other bits is skipped, as is one with another owner.
    if (age <= STALE_AGE_SECONDS || st.st_mode != (S_IFDIR | 0700) || st.st_uid != system_.root_uid) continue;
    std::string path = system_.tmp_dir + "/" + shown;
    // Checked again through the opened descriptor, so a directory swapped in
    // after the lstat is never the one emptied.
    int fd = ::openat(tmp_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      zlog::warn(LOG_TARGET, "[root-update] Failed to remove stale temp dir {}: {}", path, os_error_text(errno));
      continue;
    }
    struct stat opened {};
    // Device and inode together identify the directory, so a match shows that the name still led
    // to the one examined before.
    bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
                opened.st_mode == (S_IFDIR | 0700) && opened.st_uid == system_.root_uid;
    ::close(fd);
    if (!same) continue;
    if (auto removed = remove_tree_at(tmp_fd, name); !removed) {
      zlog::warn(LOG_TARGET, "[root-update] Failed to remove stale temp dir {}: {}", path, removed.error());
    }
  }
  ::closedir(dir);
  ::close(tmp_fd);
}

}  // namespace libquillmar::updater
